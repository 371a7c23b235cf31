package com.orvanti.toolbox.corvex.tarn.e2e;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Another local user reaches nothing of the server; its own user, the JVM's, everything. */
@Timeout(120)
class ForeignUserTest {
    private static final String NOBODY = "65534";

    private InProcessTarnServerProxy proxy;
    private int port;
    private Path dir;
    private final LinkedBlockingQueue<LogEventInfo> logs = new LinkedBlockingQueue<>();

    @BeforeEach
    void deploy() throws Exception {
        dir = Files.createTempDirectory("corvex-foreign");
        // Appends a line to "calls" for each call it gets.
        Path record = dir.resolve("record");
        Files.writeString(record, "#!/bin/sh\nwhile IFS= read -r line; do\n  echo call >> calls\n"
                + "  echo '{\"results\":[1]}'\ndone\n");
        Files.setPosixFilePermissions(record, PosixFilePermissions.fromString("rwx------"));
        proxy = new InProcessTarnServerProxy(0, false);
        proxy.addLogEventListener(logs::add);
        proxy.start();
        port = proxy.getHttpPort();
        proxy.addComponent("rec", new ComponentDefinition(dir.toString(), List.of(), List.of("record")));
    }

    @AfterEach
    void close() throws IOException {
        if (proxy != null) {
            proxy.close();
        }
        Files.deleteIfExists(dir.resolve("calls"));
        Files.deleteIfExists(dir.resolve("record"));
        Files.deleteIfExists(dir);
    }

    /** curl's output: the body, then a line with the status; as NOBODY when {@code foreign}. */
    private String curl(boolean foreign, int maxSeconds, String... args) throws Exception {
        List<String> command = new ArrayList<>();
        if (foreign) {
            command.addAll(List.of("setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups"));
        }
        command.addAll(List.of("curl", "-s", "--max-time", Integer.toString(maxSeconds), "-w", "\n%{http_code}"));
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        // The sanitizer runtimes preloaded into the JVM are for our library; curl hangs under them.
        builder.environment().remove("LD_PRELOAD");
        Process curl = builder.start();
        String out = new String(curl.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(curl.waitFor(30, TimeUnit.SECONDS), "curl did not end");
        // 28: the time was up, which an event stream that stays open makes it.
        assertTrue(curl.exitValue() == 0 || curl.exitValue() == 28, "curl exited " + curl.exitValue() + ": " + out);
        return out;
    }

    private List<String[]> requests() {
        String base = "http://127.0.0.1:" + port;
        return List.of(
                new String[] {"a call", "-H", "Content-Type: application/json", "-d", "{\"args\":[1],\"resultCount\":1}",
                    base + "/rec/record"},
                new String[] {"the listing", base + "/"},
                new String[] {"the console page", "-H", "Accept: text/html", base + "/"},
                new String[] {"the event stream", "-H", "Accept: text/event-stream", base + "/~console/events"});
    }

    private static String[] args(String[] request) {
        return List.of(request).subList(1, request.length).toArray(new String[0]);
    }

    private long callsRun() throws IOException {
        Path calls = dir.resolve("calls");
        return Files.exists(calls) ? Files.readAllLines(calls).size() : 0;
    }

    @Test
    void anotherUserGets403ForEverythingAndNothingRuns() throws Exception {
        for (String[] request : requests()) {
            String out = curl(true, 10, args(request));
            assertTrue(out.endsWith("\n403"), request[0] + ": " + out);
            Map<String, Object> error = Json.object(Json.object(Json.parse(out.substring(0, out.lastIndexOf('\n'))))
                    .get("error"));
            assertEquals("InVornak:foreignUser", error.get("identifier"), request[0] + ": " + out);
        }
        assertEquals(0, callsRun());
        LogEventInfo warning = TestSupport.awaitEvent(logs,
                e -> e.getMessage().equals("connection refused: foreign user"), "foreign-user warning");
        assertEquals("WARN", warning.getLevel());
        assertEquals(NOBODY, warning.getProperties().get("uid"));
    }

    @Test
    void theJvmsOwnUserIsServed() throws Exception {
        for (String[] request : requests()) {
            boolean stream = request[0].equals("the event stream");
            String out = curl(false, stream ? 1 : 10, args(request));
            assertTrue(out.endsWith("\n200"), request[0] + ": " + out);
        }
        assertEquals(1, callsRun());
    }
}
