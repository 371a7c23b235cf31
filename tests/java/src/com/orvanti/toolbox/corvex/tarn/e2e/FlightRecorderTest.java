package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.CompletedRequest;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class FlightRecorderTest extends ExampleServerTest {
    private static final String EVENT = "com.orvanti.toolbox.corvex.tarn.Request";

    /** One call per row: what the recording must show for it. */
    private record Call(String function, String body, int status, String identifier) {}

    private final BlockingQueue<CompletedRequest> completed = new LinkedBlockingQueue<>();

    /** Makes the calls and waits until their done events have been delivered. */
    private void make(List<Call> calls) throws Exception {
        for (Call c : calls) {
            var answer = post(port, "/calc/" + c.function, c.body);
            assertEquals(c.status, answer.statusCode(), c + " -> " + answer.body());
        }
        for (int i = 0; i < calls.size(); i++) {
            assertTrue(completed.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS) != null, "done event " + i);
        }
    }

    @Test
    void aRecordingHoldsOneEventPerCallMadeWhileItRan() throws Exception {
        RequestInfoListener bridge = RequestInfoListener.toFlightRecorder();
        // Registered after the bridge, so once it has heard a done event the bridge has too.
        proxy.addRequestEventListener(bridge);
        proxy.addRequestEventListener(RequestInfoListener.onCompleted(completed::add));

        List<Call> before = List.of(new Call("add", "{\"args\": [1, 2]}", 200, ""));
        List<Call> during = List.of(
                new Call("add", "{\"args\": [1, 2]}", 200, ""),
                new Call("greet", "{\"args\": [\"JFR\"]}", 200, ""),
                new Call("fail", "{\"args\": []}", 500, "example:fail"),
                new Call("add", "{\"args\": [[1, 2, 3]]}", 200, ""));

        make(before);
        assertTrue(bridge.toString().endsWith("(0 waiting)"), "nothing kept while not recording: " + bridge);

        Path file = Files.createTempFile("corvex-tarn-", ".jfr");
        Instant began;
        Instant ended;
        try (Recording recording = new Recording()) {
            recording.enable(EVENT);
            recording.start();
            began = Instant.now();
            make(during);
            ended = Instant.now();
            recording.stop();
            recording.dump(file);
        }
        make(before);  // after the recording: not in it

        List<RecordedEvent> events;
        try {
            events = RecordingFile.readAllEvents(file).stream()
                    .filter(e -> e.getEventType().getName().equals(EVENT))
                    .sorted(Comparator.comparingLong(e -> e.getLong("requestId")))
                    .collect(Collectors.toList());
        } finally {
            Files.deleteIfExists(file);
        }
        assertEquals(during.size(), events.size(), events.toString());
        List<Long> ids = new ArrayList<>();
        for (int i = 0; i < during.size(); i++) {
            Call call = during.get(i);
            RecordedEvent e = events.get(i);
            assertEquals("calc", e.getString("component"), e.toString());
            assertEquals(call.function, e.getString("function"), e.toString());
            assertEquals(call.status, e.getInt("status"), e.toString());
            assertEquals(call.identifier, e.getString("errorIdentifier"), e.toString());
            Duration took = e.getDuration();
            assertTrue(!took.isNegative() && took.compareTo(Duration.between(began, ended)) <= 0, took.toString());
            assertTrue(!e.getStartTime().isBefore(began.minusMillis(50)) && !e.getEndTime().isAfter(ended.plusMillis(50)),
                    e.getStartTime() + " .. " + e.getEndTime() + " outside " + began + " .. " + ended);
            ids.add(e.getLong("requestId"));
        }
        assertEquals(during.size(), ids.stream().distinct().count(), ids.toString());
        assertTrue(bridge.toString().endsWith("(0 waiting)"), "every start met its done: " + bridge);
    }

    @Test
    void aThresholdKeepsFastCallsOut() throws Exception {
        proxy.addRequestEventListener(RequestInfoListener.toFlightRecorder());
        proxy.addRequestEventListener(RequestInfoListener.onCompleted(completed::add));
        Path file = Files.createTempFile("corvex-tarn-", ".jfr");
        try (Recording recording = new Recording()) {
            recording.enable(EVENT).withThreshold(Duration.ofSeconds(30));
            recording.start();
            make(List.of(new Call("add", "{\"args\": [1]}", 200, ""), new Call("fail", "{}", 500, "example:fail")));
            recording.stop();
            recording.dump(file);
            long recorded = RecordingFile.readAllEvents(file).stream()
                    .filter(e -> e.getEventType().getName().equals(EVENT)).count();
            assertEquals(0, recorded);
        } finally {
            Files.deleteIfExists(file);
        }
    }
}
