package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.EXAMPLE_FUNCTIONS;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleComponent;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.results;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

@Timeout(60)
class ComponentCallTest extends ExampleServerTest {
    private List<Object> listed() throws Exception {
        var answer = get(port, "/");
        assertEquals(200, answer.statusCode(), answer.body());
        return Json.array(Json.object(Json.parse(answer.body())).get("components"));
    }

    @Test
    void rootListsTheDeployedComponentWithItsFunctions() throws Exception {
        List<Object> components = listed();
        assertEquals(1, components.size(), components.toString());
        Map<String, Object> calc = Json.object(components.get(0));
        assertEquals("calc", calc.get("name"));
        assertEquals(new HashSet<>(EXAMPLE_FUNCTIONS), new HashSet<>(Json.array(calc.get("functions"))));
    }

    @Test
    void functionsAnswerWithTheirResults() throws Exception {
        // path, request body, expected results (as JSON text)
        String[][] cases = {
            {"/calc/add", "{\"args\": [[1, 2, 3], [10, 20, 30]], \"resultCount\": 1}", "[[11, 22, 33]]"},
            {"/calc/add", "{\"args\": [[[1, 2], [3, 4]], [[10, 20], [30, 40]]], \"resultCount\": 1}",
                "[[[11, 22], [33, 44]]]"},
            {"/calc/greet", "{\"args\": [\"Ada\"], \"resultCount\": 1}", "[\"Hello, Ada!\"]"},
        };
        for (String[] c : cases) {
            var answer = post(port, c[0], c[1]);
            assertEquals(200, answer.statusCode(), c[0] + " " + c[1] + " -> " + answer.body());
            assertEquals(Json.parse(c[2]), results(answer), c[0] + " " + c[1]);
        }
    }

    @Test
    void aFailingFunctionAnswersWithItsErrorAndStack() throws Exception {
        var answer = post(port, "/calc/fail", "{\"args\": [], \"resultCount\": 0}");
        assertEquals(500, answer.statusCode(), answer.body());
        Map<String, Object> error = Json.object(Json.object(Json.parse(answer.body())).get("error"));
        assertFalse(((String) error.get("identifier")).isEmpty(), answer.body());
        assertFalse(((String) error.get("message")).isEmpty(), answer.body());
        List<Object> stack = Json.array(error.get("stack"));
        assertFalse(stack.isEmpty(), answer.body());
        for (Object frame : stack) {
            Map<String, Object> f = Json.object(frame);
            assertInstanceOf(String.class, f.get("file"));
            assertInstanceOf(String.class, f.get("name"));
            assertInstanceOf(Double.class, f.get("line"));
        }
    }

    @Test
    void withdrawnComponentsAreGoneAndNewOnesCanFollow() throws Exception {
        assertEquals(404, post(port, "/calc/nosuch", "{\"args\": [], \"resultCount\": 1}").statusCode());

        proxy.removeComponents();
        assertEquals(List.of(), listed());
        assertEquals(404, post(port, "/calc/add", "{\"args\": [[1]], \"resultCount\": 1}").statusCode());

        proxy.addComponent("again", exampleComponent());
        List<Object> components = listed();
        assertEquals(1, components.size(), components.toString());
        assertEquals("again", Json.object(components.get(0)).get("name"));
        var answer = post(port, "/again/add", "{\"args\": [[1], [2]], \"resultCount\": 1}");
        assertEquals(200, answer.statusCode(), answer.body());
        assertEquals(Json.parse("[3]"), results(answer));
    }

    @Test
    void aDefinitionTheServerRejectsFailsTheCall() throws Exception {
        var missing = new com.orvanti.toolbox.corvex.tarn.ComponentDefinition(
                TestSupport.exampleDir().resolve("no-such-dir").toString(), List.of(), List.of("add"));
        TarnServerException e = assertThrows(TarnServerException.class, () -> proxy.addComponent("broken", missing));
        assertFalse(e.getMessage() == null || e.getMessage().isBlank());
        assertEquals(1, listed().size(), "the rejected component is not listed");
    }
}
