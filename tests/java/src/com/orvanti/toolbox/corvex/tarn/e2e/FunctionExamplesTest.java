package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.awaitEvent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleDir;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.results;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.ErrorInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** The Python, Node and sh examples, deployed as "fn" beside the C++ one, called over HTTP. */
@Timeout(60)
class FunctionExamplesTest extends ExampleServerTest {
    private static final List<String> FUNCTIONS = List.of("add", "stats", "wordcount", "greet", "fail");

    @BeforeEach
    void deployAllExamples() throws Exception {
        proxy.addComponent("fn", new ComponentDefinition(exampleDir().toString(), List.of(), FUNCTIONS));
    }

    private Map<String, Object> error(String function, String body) throws Exception {
        var answer = post(port, "/fn/" + function, body);
        assertEquals(500, answer.statusCode(), function + " " + body + " -> " + answer.body());
        return Json.object(Json.object(Json.parse(answer.body())).get("error"));
    }

    /** The 1-based number of the one line of an example's installed file that contains `text`. */
    private static int lineOf(String function, String text) throws Exception {
        List<String> lines = Files.readAllLines(exampleDir().resolve(function));
        List<Integer> found = new ArrayList<>();
        for (int i = 0; i < lines.size(); i++) {
            if (lines.get(i).contains(text)) {
                found.add(i + 1);
            }
        }
        assertEquals(1, found.size(), "lines of " + function + " with '" + text + "': " + found);
        return found.get(0);
    }

    /** A frame as its file, name and line, for comparing whole stacks. */
    private static List<Object> frame(String function, String name, int line) {
        return List.of(exampleDir().resolve(function).toString(), name, (double) line);
    }

    private static List<List<Object>> frames(Map<String, Object> error) {
        List<List<Object>> out = new ArrayList<>();
        for (Object f : Json.array(error.get("stack"))) {
            Map<String, Object> frame = Json.object(f);
            out.add(List.of(frame.get("file"), frame.get("name"), frame.get("line")));
        }
        return out;
    }

    @Test
    void theExamplesAnswerWithTheirResults() throws Exception {
        // function, request body, expected results (as JSON text)
        String[][] cases = {
            {"stats", "{\"args\": [[[1, 2], [3, 4]]], \"resultCount\": 2}", "[2.5, 1.118033988749895]"},
            {"stats", "{\"args\": [[1, 2, 3, 6]], \"resultCount\": 1}", "[3]"},
            {"stats", "{\"args\": [[true, false, true, true]], \"resultCount\": 1}", "[0.75]"},
            {"stats", "{\"args\": [[[[1], [2]], [[3], [4]]]], \"resultCount\": 1}", "[2.5]"},
            {"wordcount", "{\"args\": [\"to be or not\"], \"resultCount\": 2}", "[4, \"not\"]"},
            {"wordcount", "{\"args\": [\"  \\u00e9t\\u00e9\\n\\tpass\\u00e9 \"], \"resultCount\": 1}", "[2]"},
            {"wordcount", "{\"args\": [\"\"], \"resultCount\": 2}", "[0, \"\"]"},
            {"greet", "{\"args\": [\"Ada \\\"the\\\" \\\\ \\u00e9\"], \"resultCount\": 1}",
                "[\"Hello, Ada \\\"the\\\" \\\\ \\u00e9!\"]"},
            {"greet", "{\"args\": [], \"resultCount\": 1}", "[\"Hello, world!\"]"},
        };
        // Twice: the warm Python and Node processes answer again after their first call.
        for (int round = 0; round < 2; round++) {
            for (String[] c : cases) {
                var answer = post(port, "/fn/" + c[0], c[1]);
                assertEquals(200, answer.statusCode(), c[0] + " " + c[1] + " -> " + answer.body());
                List<Object> expected = Json.array(Json.parse(c[2]));
                List<Object> actual = results(answer);
                assertEquals(expected.size(), actual.size(), c[0] + " " + c[1] + " -> " + answer.body());
                for (int i = 0; i < expected.size(); i++) {
                    if (expected.get(i) instanceof Double) {
                        assertInstanceOf(Double.class, actual.get(i), answer.body());
                        assertEquals((Double) expected.get(i), (Double) actual.get(i), 1e-12, answer.body());
                    } else {
                        assertEquals(expected.get(i), actual.get(i), c[0] + " " + c[1]);
                    }
                }
            }
        }
    }

    @Test
    void aPythonExceptionAnswers500WithItsTracebackAsTheStack() throws Exception {
        Recorder r = new Recorder();
        proxy.addRequestEventListener(r);

        Map<String, Object> typeError = error("stats", "{\"args\": [\"abc\"], \"resultCount\": 1}");
        assertEquals("Python:TypeError", typeError.get("identifier"));
        assertEquals("stats takes numbers, not text: 'abc'", typeError.get("message"));
        List<List<Object>> expected = List.of(
                frame("stats", "numbers", lineOf("stats", "raise TypeError(")),
                frame("stats", "stats", lineOf("stats", "values = numbers(x)")));
        assertEquals(expected, frames(typeError), "innermost frame first, the helper's own frames left out");

        // The request's done event carries the same frames.
        RequestEventDoneInfo done = awaitEvent(r.dones, e -> e.getError() != null, "done event with an error");
        ErrorInfo info = done.getError();
        assertEquals("Python:TypeError", info.getIdentifier());
        List<List<Object>> reported = new ArrayList<>();
        for (ErrorInfo.StackFrame f : info.getStackFrames()) {
            reported.add(List.of(f.getFile(), f.getName(), (double) f.getLine()));
        }
        assertEquals(expected, reported);

        // An exception raised inside the standard library keeps that frame too.
        Map<String, Object> empty = error("stats", "{\"args\": [[]], \"resultCount\": 1}");
        assertEquals("Python:StatisticsError", empty.get("identifier"));
        List<List<Object>> stack = frames(empty);
        assertEquals(2, stack.size(), stack.toString());
        assertTrue(((String) stack.get(0).get(0)).endsWith("statistics.py"), stack.toString());
        assertEquals(frame("stats", "stats", lineOf("stats", "mean = statistics.fmean(values)")), stack.get(1));

        // The process that raised is still the one answering.
        var again = post(port, "/fn/stats", "{\"args\": [[2, 4]], \"resultCount\": 1}");
        assertEquals(200, again.statusCode(), again.body());
        assertEquals(List.of(3.0), results(again));
    }

    @Test
    void aNodeErrorAnswers500WithItsStack() throws Exception {
        Map<String, Object> e = error("wordcount", "{\"args\": [[1, 2, 3]], \"resultCount\": 1}");
        assertEquals("Node:TypeError", e.get("identifier"));
        assertEquals("wordcount takes text, not a 1x3 double array", e.get("message"));
        assertEquals(List.of(
                        frame("wordcount", "words", lineOf("wordcount", "throw new TypeError(")),
                        frame("wordcount", "wordcount", lineOf("wordcount", "const found = words(x)"))),
                frames(e));
    }

    @Test
    void theShellExampleFailsWithItsOwnError() throws Exception {
        Map<String, Object> e = error("fail", "{\"args\": [1, \"two\", [3]], \"resultCount\": 0}");
        assertEquals("example:fail", e.get("identifier"));
        assertEquals("fail always fails (it got 3 arguments)", e.get("message"));
        List<List<Object>> stack = frames(e);
        assertEquals(List.of(List.of("fail", "check", 7.0), List.of("fail", "fail", 14.0)), stack);
        // The frames name real lines of the script.
        List<String> lines = Files.readAllLines(exampleDir().resolve("fail"));
        assertTrue(lines.get(6).contains("jq"), lines.get(6));
        assertTrue(lines.get(13).startsWith("check "), lines.get(13));
    }

    @Test
    void theHelpersAreInstalledButAreNotFunctions() throws Exception {
        for (String helper : List.of("tarn_function.py", "tarn_function.js")) {
            Path file = exampleDir().resolve(helper);
            assertTrue(Files.isRegularFile(file), file.toString());
            assertFalse(Files.isExecutable(file), file + " is not executable, so a directory scan skips it");
        }
    }
}
