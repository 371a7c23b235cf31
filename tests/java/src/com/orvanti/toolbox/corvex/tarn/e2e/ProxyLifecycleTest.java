package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnServerEvent;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.toolbox.corvex.tarn.TarnServerExceptionType;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import java.io.IOException;
import java.net.http.HttpResponse;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.function.Executable;

@Timeout(60)
class ProxyLifecycleTest {
    @Test
    void startsOnAFreePortServesAndStops() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            assertEquals(TarnServerStatus.notRunning, proxy.getStatus());

            proxy.start();
            assertEquals(TarnServerStatus.running, proxy.getStatus());
            int port = proxy.getHttpPort();
            assertTrue(port > 0 && port <= 65535, "port " + port);
            var answer = get(port, "/");
            assertEquals(200, answer.statusCode(), answer.body());
            assertEquals(List.of(), Json.array(Json.object(Json.parse(answer.body())).get("components")));

            proxy.stop();
            assertEquals(TarnServerStatus.notRunning, proxy.getStatus());
            assertThrows(IOException.class, () -> get(port, "/"), "nothing listens after stop");

            // A stopped server can be started again.
            proxy.start();
            assertEquals(TarnServerStatus.running, proxy.getStatus());
            assertEquals(200, get(proxy.getHttpPort(), "/").statusCode());
        }
    }

    @Test
    void closeStopsTheServerIsIdempotentAndEndsTheProxy() throws Exception {
        InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false);
        proxy.start();
        int port = proxy.getHttpPort();
        proxy.addLogEventListener(info -> {});
        proxy.addRequestEventListener(new Recorder());

        proxy.close();
        assertTrue(proxy.isClosed());
        assertThrows(IOException.class, () -> get(port, "/"), "close stops a running server");
        proxy.close();

        Map<String, Executable> calls = new LinkedHashMap<>();
        calls.put("start", proxy::start);
        calls.put("stop", proxy::stop);
        calls.put("startAsync", () -> proxy.startAsync(info -> {}));
        calls.put("stopAsync", () -> proxy.stopAsync(info -> {}));
        calls.put("getHttpPort", proxy::getHttpPort);
        calls.put("getStatus", proxy::getStatus);
        calls.put("addComponent", () -> proxy.addComponent("c", new ComponentDefinition("/", List.of(), List.of())));
        calls.put("removeComponents", proxy::removeComponents);
        calls.put("addLogEventListener", () -> proxy.addLogEventListener(info -> {}));
        calls.put("removeLogEventListeners", proxy::removeLogEventListeners);
        calls.put("addRequestEventListener", () -> proxy.addRequestEventListener(new Recorder()));
        calls.put("removeRequestEventListeners", proxy::removeRequestEventListeners);
        calls.forEach((name, call) -> assertThrows(IllegalStateException.class, call, name + " after close"));
    }

    @Test
    void aSecondStartIsRefusedByStateAndATakenPortByTheServer() throws Exception {
        try (InProcessTarnServerProxy first = new InProcessTarnServerProxy(0, false)) {
            first.start();
            IllegalStateException twice = assertThrows(IllegalStateException.class, first::start);
            assertFalse(twice.getMessage() == null || twice.getMessage().isBlank(), "message of a second start");
            assertEquals(TarnServerStatus.running, first.getStatus(), "a refused start leaves the server running");
            // The asynchronous path has the server refuse it, and classifies the failure.
            ServerEventInfo asyncTwice = TestSupport.startAsync(first);
            assertEquals(TarnServerEvent.startFailed, asyncTwice.getEvent());
            assertEquals(TarnServerExceptionType.logicError, asyncTwice.getExceptionType(), asyncTwice.toString());
            assertFalse(asyncTwice.getMessage().isBlank());

            try (InProcessTarnServerProxy second = new InProcessTarnServerProxy(first.getHttpPort(), false)) {
                TarnServerException taken = assertThrows(TarnServerException.class, second::start);
                assertEquals(TarnServerExceptionType.systemError, taken.getType(), "the kind startAsync() gives a taken port");
                assertTrue(taken.getMessage().toLowerCase(Locale.ROOT).contains("in use"), taken.getMessage());
                assertEquals(TarnServerStatus.notRunning, second.getStatus());
            }
        }
    }

    @Test
    void theCorsSwitchReachesTheServer() throws Exception {
        String origin = "http://localhost:5173";
        for (boolean cors : new boolean[] {false, true}) {
            try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, cors)) {
                proxy.start();
                HttpResponse<String> answer = TestSupport.get(proxy.getHttpPort(), "/", "Origin", origin);
                assertEquals(200, answer.statusCode());
                assertEquals(cors ? Optional.of(origin) : Optional.empty(),
                        answer.headers().firstValue("Access-Control-Allow-Origin"), "cors=" + cors);
            }
        }
    }
}
