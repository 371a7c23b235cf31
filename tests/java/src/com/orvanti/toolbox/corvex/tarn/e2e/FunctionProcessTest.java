package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.awaitEvent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleDir;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.results;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * What a function's process sees and what becomes of it: the environment it inherits, its standard
 * error as log events, and a crash in the middle of a call. Each test writes its functions into a
 * directory of its own, beside a copy of the Python helper.
 */
@Timeout(60)
class FunctionProcessTest {
    @TempDir
    Path dir;

    private InProcessTarnServerProxy proxy;
    private int port;
    private final Recorder events = new Recorder();

    @BeforeEach
    void start() throws Exception {
        Files.copy(exampleDir().resolve("tarn_function.py"), dir.resolve("tarn_function.py"));
        proxy = new InProcessTarnServerProxy(0, false);
        proxy.addLogEventListener(events);
        proxy.start();
        port = proxy.getHttpPort();
    }

    @AfterEach
    void close() {
        if (proxy != null) {
            proxy.close();
        }
    }

    private void function(String name, String... lines) throws Exception {
        Path file = dir.resolve(name);
        Files.write(file, List.of(lines), StandardCharsets.UTF_8);
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rwxr-xr-x"));
    }

    private void deploy(String... functions) throws Exception {
        proxy.addComponent("t", new ComponentDefinition(dir.toString(), List.of(), List.of(functions)));
    }

    private HttpResponse<String> call(String function, int status, String body) throws Exception {
        var answer = post(port, "/t/" + function, body);
        assertEquals(status, answer.statusCode(), function + " " + body + " -> " + answer.body());
        return answer;
    }

    private static String quoted(String text) {
        StringBuilder sb = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') {
                sb.append('\\').append(c);
            } else if (c < 0x20) {
                sb.append(String.format("\\u%04x", (int) c));
            } else {
                sb.append(c);
            }
        }
        return sb.append('"').toString();
    }

    private LogEventInfo logOf(String function, String message) throws InterruptedException {
        return awaitEvent(events.logs,
                e -> function.equals(e.getProperties().get("function")) && message.equals(e.getMessage()),
                "log event \"" + message + "\" of " + function);
    }

    @Test
    void aDefinitionThatCannotRunIsRefusedWithWhatToDo() throws Exception {
        function("ok", "#!/bin/sh", "read -r line; echo '{\"results\":[1]}'");
        Path plain = dir.resolve("plain");
        Files.write(plain, List.of("#!/bin/sh"), StandardCharsets.UTF_8);
        function("py9", "#!/nonexistent/python9");
        Path settings = dir.resolve("tarn-component.json");
        Object[][] cases = {
            {List.of("ok", "nosuch"), null, "has no file"},
            {List.of("ok", "plain"), null, "not executable: chmod +x " + plain},
            {List.of("py9"), null, "the interpreter /nonexistent/python9"},
            {List.of(), null, "lists no public functions"},
            {List.of("ok"), "{\"maxProcesses\": 0}", settings + ": \"maxProcesses\" is 0"},
            {List.of("ok"), "{\"functions\": {\"ok\": {\"colour\": \"red\"}}}", "\"functions.ok.colour\" is \"red\""},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            List<String> functions = (List<String>) c[0];
            Files.deleteIfExists(settings);
            if (c[1] != null) {
                Files.writeString(settings, (String) c[1]);
            }
            var definition = new ComponentDefinition(dir.toString(), List.of(), functions);
            TarnServerException e = assertThrows(TarnServerException.class, () -> proxy.addComponent("t", definition),
                    functions + " " + c[1]);
            assertTrue(e.getMessage().contains("component 't' was not deployed"), e.getMessage());
            assertTrue(e.getMessage().contains((String) c[2]), e.getMessage());
            var listing = get(port, "/");
            assertEquals("{\"components\":[]}", listing.body(), "nothing of it is deployed");
        }
        // With the file mended, the same definition deploys.
        Files.writeString(settings, "{\"functions\": {\"ok\": {\"maxProcesses\": 1}}}");
        deploy("ok");
        assertEquals(List.of(1.0), results(call("ok", 200, "{}")));
    }

    @Test
    void aFunctionSeesTheEnvironmentOfTheJvmWithItsPath() throws Exception {
        // jq itself, warm: no interpreter or shell between it and the server adds to its environment.
        function("env",
                "#!/usr/bin/env -S jq --unbuffered -cf",
                "# The value of each variable named in the arguments, [] when it is unset.",
                "{results: [.args[] | $ENV[.] // []]}");
        deploy("env");

        // Every variable of this JVM, PATH among them; PWD names the function's own directory.
        Map<String, String> expected = new TreeMap<>(System.getenv());
        expected.remove("PWD");
        assertTrue(expected.containsKey("PATH"), "the JVM has a PATH");
        assertTrue(expected.size() > 1, "the JVM has variables besides PATH: " + expected.keySet());
        List<String> names = new ArrayList<>(expected.keySet());
        names.add("PWD");
        StringBuilder args = new StringBuilder();
        for (String name : names) {
            args.append(args.length() == 0 ? "" : ", ").append(quoted(name));
        }
        List<Object> seen = results(call("env", 200,
                "{\"args\": [" + args + "], \"resultCount\": " + names.size() + "}"));
        assertEquals(names.size(), seen.size());

        Map<String, Object> got = new TreeMap<>();
        for (int i = 0; i < names.size() - 1; i++) {
            got.put(names.get(i), seen.get(i));
        }
        assertEquals(expected.get("PATH"), got.get("PATH"), "the function's PATH is the JVM's");
        assertEquals(new TreeMap<String, Object>(expected), got);
        assertEquals(dir.toString(), seen.get(names.size() - 1), "PWD");
    }

    @Test
    void stderrLinesArriveAsLogEventsOfTheirProcess() throws Exception {
        function("noisy",
                "#!/usr/bin/env python3",
                "import os",
                "import sys",
                "import tarn_function",
                "",
                "def noisy(x):",
                "    print('working on', x.text())",
                "    sys.stderr.write('second line\\n' + 'x' * 5000 + '\\n')",
                "    sys.stderr.flush()",
                "    return os.getpid()",
                "",
                "tarn_function.serve(noisy)");
        deploy("noisy");

        double pid = (Double) results(call("noisy", 200, "{\"args\": [\"Ada\"], \"resultCount\": 1}")).get(0);
        LogEventInfo first = logOf("noisy", "working on Ada");
        LogEventInfo second = logOf("noisy", "second line");
        LogEventInfo cut = awaitEvent(events.logs,
                e -> "noisy".equals(e.getProperties().get("function")) && e.getMessage().startsWith("xxx"),
                "the long line");
        for (LogEventInfo e : List.of(first, second, cut)) {
            Map<String, String> p = e.getProperties();
            assertEquals("t", p.get("component"), p.toString());
            assertEquals((long) pid, Long.parseLong(p.get("pid")), p.toString());
            assertEquals("INFO", e.getLevel());
        }
        assertEquals("true", cut.getProperties().get("cut"), cut.getProperties().toString());
        assertTrue(cut.getMessage().length() < 5000, "cut to " + cut.getMessage().length());
        assertTrue(cut.getMessage().chars().allMatch(c -> c == 'x'));
        assertFalse(first.getProperties().containsKey("cut"), first.getProperties().toString());
    }

    @Test
    void aFloodOfStderrLinesIsHeldToARateAndEveryLineIsDeliveredOrCounted() throws Exception {
        // Writes far more lines than any listener could want, then answers how many.
        function("flood",
                "#!/usr/bin/env python3",
                "import sys",
                "import tarn_function",
                "",
                "def flood(n):",
                "    count = int(n.data[0])",
                "    for i in range(count):",
                "        sys.stderr.write('flood line %d\\n' % i)",
                "    sys.stderr.flush()",
                "    return count",
                "",
                "tarn_function.serve(flood)");
        deploy("flood");
        int written = 200_000;
        assertEquals(List.of((double) written),
                results(call("flood", 200, "{\"args\": [" + written + "], \"resultCount\": 1}")));
        // Withdrawing ends the process, which reports the last count of skipped lines.
        proxy.removeComponents();

        long delivered = 0;
        long skipped = 0;
        long deadline = System.nanoTime() + TestSupport.WAIT.toNanos();
        while (delivered + skipped < written && System.nanoTime() < deadline) {
            LogEventInfo e = events.logs.poll(100, TimeUnit.MILLISECONDS);
            if (e == null || !"flood".equals(e.getProperties().get("function"))) {
                continue;
            }
            if (e.getProperties().containsKey("skipped")) {
                assertEquals("WARN", e.getLevel(), e.toString());
                skipped += Long.parseLong(e.getProperties().get("skipped"));
            } else {
                assertTrue(e.getMessage().startsWith("flood line "), e.getMessage());
                delivered++;
            }
        }
        assertEquals(written, delivered + skipped, "every line is delivered or counted as skipped");
        assertTrue(skipped > 0, "lines were skipped");
        assertTrue(delivered < written / 20, delivered + " of " + written + " lines became log events");
    }

    @Test
    void aProcessThatWritesStderrWithoutEndBecomesFewEventsAndACount() throws Exception {
        // Answers, then writes lines to its standard error until it is ended. The shell stays, and
        // with it the standard output: a process that closes that is ended once it is idle.
        function("endless",
                "#!/bin/sh",
                "IFS= read -r request || exit 1",
                "echo '{\"results\": [1]}'",
                "yes 'endless line' >&2");
        deploy("endless");
        call("endless", 200, "{\"args\": [], \"resultCount\": 1}");

        long delivered = 0;
        long skipped = 0;
        while (skipped < 1_000_000) {
            LogEventInfo e = awaitEvent(events.logs, x -> "endless".equals(x.getProperties().get("function")),
                    "more log events of endless (" + delivered + " lines, " + skipped + " skipped so far)");
            if (e.getProperties().containsKey("skipped")) {
                skipped += Long.parseLong(e.getProperties().get("skipped"));
            } else {
                assertEquals("endless line", e.getMessage());
                delivered++;
            }
        }
        assertTrue(delivered * 100 < skipped, delivered + " lines delivered while " + skipped + " were skipped");
    }

    @Test
    void aWarmFunctionThatCrashesDuringACallFailsItAndNeverSeesItAgain() throws Exception {
        function("counted",
                "#!/usr/bin/env python3",
                "import os",
                "import sys",
                "import tarn_function",
                "",
                "def counted(what):",
                "    with open('received', 'a') as f:",
                "        f.write(what.text() + '\\n')",
                "    if what.text() == 'crash':",
                "        sys.stderr.write('crashing now\\n')",
                "        sys.stderr.flush()",
                "        os._exit(3)",
                "    return os.getpid()",
                "",
                "tarn_function.serve(counted)");
        deploy("counted");

        Object pid = results(call("counted", 200, "{\"args\": [\"one\"], \"resultCount\": 1}")).get(0);
        assertEquals(pid, results(call("counted", 200, "{\"args\": [\"two\"], \"resultCount\": 1}")).get(0),
                "a warm function answers from the same process");

        var crashed = call("counted", 500, "{\"args\": [\"crash\"], \"resultCount\": 1}");
        Map<String, Object> error = Json.object(Json.object(Json.parse(crashed.body())).get("error"));
        assertEquals("InVornak:noResponse", error.get("identifier"), crashed.body());
        String message = (String) error.get("message");
        assertTrue(message.contains("exit status 3"), message);
        assertTrue(message.contains("crashing now"), message);

        Object fresh = results(call("counted", 200, "{\"args\": [\"three\"], \"resultCount\": 1}")).get(0);
        assertNotEquals(pid, fresh, "the next call gets a fresh process");
        assertEquals(List.of("one", "two", "crash", "three"), Files.readAllLines(dir.resolve("received")),
                "each request reached the function once");
    }

    @Test
    void aOneShotFunctionGetsEachRequestOnceInAFreshProcess() throws Exception {
        function("once",
                "#!/bin/sh",
                "IFS= read -r request || exit 1",
                "printf '%s\\n' \"$request\" >> received",
                "printf '%s\\n' \"$request\" | jq -c \"{results: [.args[0], $$]}\"");
        deploy("once");
        List<Object> pids = new ArrayList<>();
        for (String word : List.of("a", "b", "c")) {
            List<Object> r = results(call("once", 200, "{\"args\": [\"" + word + "\"], \"resultCount\": 2}"));
            assertEquals(word, r.get(0));
            pids.add(r.get(1));
        }
        assertEquals(3, pids.stream().distinct().count(), "one process per call: " + pids);
        List<String> received = Files.readAllLines(dir.resolve("received"));
        assertEquals(3, received.size(), received.toString());
        for (int i = 0; i < 3; i++) {
            assertTrue(received.get(i).contains("\"" + List.of("a", "b", "c").get(i) + "\""), received.toString());
        }
    }
}
