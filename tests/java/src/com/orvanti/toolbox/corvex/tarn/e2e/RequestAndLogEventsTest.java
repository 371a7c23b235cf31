package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.awaitEvent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.CompletedRequest;
import com.orvanti.toolbox.corvex.tarn.ErrorInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import com.orvanti.zunji.types.VkArrayRef;
import java.time.Instant;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class RequestAndLogEventsTest extends ExampleServerTest {
    private void call(String path, String body, int status) throws Exception {
        var answer = post(port, path, body);
        assertEquals(status, answer.statusCode(), path + " -> " + answer.body());
    }

    private static RequestEventStartInfo startOf(Recorder r, String functionPath) throws InterruptedException {
        return awaitEvent(r.starts, e -> e.getFunctionPath().equals(functionPath), "start event of " + functionPath);
    }

    private static RequestEventDoneInfo doneOf(Recorder r, long requestId) throws InterruptedException {
        return awaitEvent(r.dones, e -> e.getRequestId() == requestId, "done event of request " + requestId);
    }

    private static LogEventInfo logOf(Recorder r, String path) throws InterruptedException {
        return awaitEvent(r.logs, e -> path.equals(e.getProperties().get("path")), "log event of " + path);
    }

    private static void assertDoubles(VkArrayRef array, long[] dims, double... values) {
        assertEquals("double", array.getClassName(), array.toString());
        assertArrayEquals(dims, array.getDimensions(), array.toString());
        assertArrayEquals(values, array.toDoubleArray(), array.toString());
    }

    @Test
    void aCallIsReportedWithItsArgumentsResultsAndLogLine() throws Exception {
        Recorder r = new Recorder();
        proxy.addRequestEventListener(r);
        proxy.addLogEventListener(r);

        call("/calc/add", "{\"args\": [[1, 2, 3], [10, 20, 30]], \"resultCount\": 1}", 200);

        RequestEventStartInfo start = startOf(r, "calc/add");
        assertEquals(1, start.getResultCount());
        List<VkArrayRef> args = start.getArguments();
        assertEquals(2, args.size(), args.toString());
        assertDoubles(args.get(0), new long[] {1, 3}, 1, 2, 3);
        assertDoubles(args.get(1), new long[] {1, 3}, 10, 20, 30);
        assertEquals(List.of(24L, 24L), start.getArgumentSizes());

        RequestEventDoneInfo done = doneOf(r, start.getRequestId());
        assertNull(done.getError(), String.valueOf(done.getError()));
        assertEquals(1, done.getResults().size(), done.toString());
        assertDoubles(done.getResults().get(0), new long[] {1, 3}, 11, 22, 33);
        assertEquals(List.of(24L), done.getResultSizes());

        LogEventInfo log = logOf(r, "/calc/add");
        Map<String, String> p = log.getProperties();
        assertEquals("POST", p.get("method"), p.toString());
        assertEquals("200", p.get("status"), p.toString());
        assertTrue(Double.parseDouble(p.get("duration_ms")) >= 0, p.toString());
        assertEquals("DEBUG", log.getLevel(), "a success is logged at DEBUG");
        assertFalse(log.getMessage().isEmpty());
        // Event times are wall-clock times of this run, not some fixed or zero date.
        assertTrue(Math.abs(log.getTime().getTime() - System.currentTimeMillis()) < 60_000, log.getTime().toString());
    }

    @Test
    void aCompletedRequestListenerHearsEachCallOnceWithTheStatusItWasAnswered() throws Exception {
        BlockingQueue<CompletedRequest> completed = new LinkedBlockingQueue<>();
        Recorder logs = new Recorder();
        proxy.addRequestEventListener(RequestInfoListener.onCompleted(completed::add));
        proxy.addLogEventListener(logs);
        Object[][] calls = {
            {"/calc/add", "{\"args\": [[1, 2], [10, 20]], \"resultCount\": 1}", 200},
            {"/calc/fail", "{\"args\": [], \"resultCount\": 0}", 500},
            {"/calc/greet", "{\"args\": [\"Ada\"], \"resultCount\": 1}", 200},
        };
        for (Object[] c : calls) {
            Instant before = Instant.now();
            call((String) c[0], (String) c[1], (int) c[2]);
            CompletedRequest r = awaitEvent(completed, e -> true, "completed request of " + c[0]);
            assertEquals(c[0], r.path());
            assertEquals("calc", r.component());
            assertEquals(c[2], r.status(), r.toString());
            assertEquals((int) c[2] == 200, r.succeeded(), r.toString());
            assertFalse(r.startTime().isBefore(before.minusMillis(1)), r.startTime() + " before " + before);
            assertFalse(r.duration().isNegative());
            // The server's own line for the request says the same status.
            LogEventInfo line = awaitEvent(logs.logs,
                    e -> String.valueOf(r.requestId()).equals(e.getProperties().get("request_id")), "log line of " + c[0]);
            assertEquals(String.valueOf(c[2]), line.getProperties().get("status"));
        }
        assertNull(completed.poll(), "one record per request");
    }

    @Test
    void textArgumentsResultsAndErrorsReachTheListener() throws Exception {
        Recorder r = new Recorder();
        proxy.addRequestEventListener(r);
        proxy.addLogEventListener(r);

        call("/calc/greet", "{\"args\": [\"Ada\"], \"resultCount\": 1}", 200);
        RequestEventStartInfo greet = startOf(r, "calc/greet");
        assertEquals("char", greet.getArguments().get(0).getClassName());
        assertEquals("Ada", greet.getArguments().get(0).toText());
        assertEquals(List.of(6L), greet.getArgumentSizes(), "three UTF-16 code units");
        RequestEventDoneInfo greeted = doneOf(r, greet.getRequestId());
        assertEquals("Hello, Ada!", greeted.getResults().get(0).toText());

        call("/calc/fail", "{\"args\": [], \"resultCount\": 0}", 500);
        RequestEventStartInfo fail = startOf(r, "calc/fail");
        assertTrue(fail.getArguments().isEmpty());
        RequestEventDoneInfo failed = doneOf(r, fail.getRequestId());
        assertTrue(failed.getResults().isEmpty(), failed.toString());
        ErrorInfo error = failed.getError();
        assertNotNull(error, "a failed request carries its error");
        assertFalse(error.getIdentifier().isEmpty());
        assertFalse(error.getMessage().isEmpty());
        assertFalse(error.getStackFrames().isEmpty(), "the failed function's stack");
        for (ErrorInfo.StackFrame frame : error.getStackFrames()) {
            assertFalse(frame.getName().isEmpty(), frame.toString());
        }
        assertEquals("500", logOf(r, "/calc/fail").getProperties().get("status"));
    }

    @Test
    void removedListenersHearNothingMoreAndATwiceRegisteredOneHearsTwice() throws Exception {
        Recorder removed = new Recorder();
        proxy.addRequestEventListener(removed);
        proxy.addLogEventListener(removed);
        call("/calc/add", "{\"args\": [[1], [2]], \"resultCount\": 1}", 200);
        doneOf(removed, startOf(removed, "calc/add").getRequestId());
        logOf(removed, "/calc/add");

        proxy.removeRequestEventListeners();
        proxy.removeLogEventListeners();

        Recorder twice = new Recorder();
        proxy.addRequestEventListener(twice);
        proxy.addRequestEventListener(twice);
        proxy.addLogEventListener(twice);
        proxy.addLogEventListener(twice);
        call("/calc/greet", "{\"args\": [\"Bo\"], \"resultCount\": 1}", 200);

        RequestEventStartInfo first = startOf(twice, "calc/greet");
        long id = first.getRequestId();
        RequestEventStartInfo second = startOf(twice, "calc/greet");
        assertEquals(id, second.getRequestId());
        assertNotSame(first, second, "each request listener call gets its own event object");
        assertEquals("Bo", second.getArguments().get(0).toText());
        doneOf(twice, id);
        doneOf(twice, id);
        // One log event is built once and handed to every log listener.
        assertSame(logOf(twice, "/calc/greet"), logOf(twice, "/calc/greet"));
        // Listeners are called in registration order within one broadcast, so a removed listener
        // that were still registered would have heard these events before the new one did.
        assertTrue(removed.starts.stream().noneMatch(e -> e.getFunctionPath().equals("calc/greet")));
        assertTrue(removed.dones.stream().noneMatch(e -> e.getRequestId() == id));
        assertTrue(removed.logs.stream().noneMatch(e -> "/calc/greet".equals(e.getProperties().get("path"))));
    }
}
