package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.exampleComponent;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.TarnServerStatus;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.util.Optional;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** The builder, the server's URI and the reads without a checked exception. */
@Timeout(60)
class CallSitesTest {
    private static final HttpClient HTTP = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
    private static final String ORIGIN = "http://localhost:5173";

    private static HttpResponse<String> send(HttpRequest.Builder request) throws Exception {
        return HTTP.send(request.timeout(WAIT).header("Origin", ORIGIN).build(), HttpResponse.BodyHandlers.ofString());
    }

    @Test
    void theBuilderNamesTheCorsChoiceAndTheUriServesTheRunningServer() throws Exception {
        for (boolean cors : new boolean[] {false, true}) {
            InProcessTarnServerProxy closed;
            try (InProcessTarnServerProxy proxy = InProcessTarnServerProxy.builder().port(0).cors(cors).build()) {
                assertEquals(TarnServerStatus.notRunning, proxy.status());
                assertEquals(0, proxy.port());
                assertThrows(IllegalStateException.class, proxy::uri, "no address before the start");

                proxy.start();
                proxy.addComponent("calc", exampleComponent());
                URI uri = proxy.uri();
                assertEquals(URI.create("http://127.0.0.1:" + proxy.getHttpPort() + "/"), uri);
                assertEquals(proxy.getHttpPort(), proxy.port());
                assertEquals(proxy.getStatus(), proxy.status());

                HttpResponse<String> sum = send(HttpRequest.newBuilder(uri.resolve("calc/add"))
                        .header("Content-Type", "application/json")
                        .POST(HttpRequest.BodyPublishers.ofString("{\"args\":[1,2],\"resultCount\":1}")));
                assertEquals(200, sum.statusCode(), sum.body());
                assertEquals("{\"results\":[3]}", sum.body());
                assertEquals(cors ? Optional.of(ORIGIN) : Optional.empty(),
                        sum.headers().firstValue("Access-Control-Allow-Origin"), "cors(" + cors + ")");

                proxy.stop();
                assertEquals(TarnServerStatus.notRunning, proxy.status());
                assertThrows(IllegalStateException.class, proxy::uri, "no address once stopped");
                closed = proxy;
            }
            assertThrows(IllegalStateException.class, closed::port, "port() after close");
            assertThrows(IllegalStateException.class, closed::status, "status() after close");
            assertThrows(IllegalStateException.class, closed::uri, "uri() after close");
        }
    }

    @Test
    void theBuilderRefusesAPortOutOfRangeAndDefaultsToAnyFreePortWithoutCors() throws Exception {
        for (int port : new int[] {-1, 65536, Integer.MIN_VALUE}) {
            assertThrows(IllegalArgumentException.class, () -> InProcessTarnServerProxy.builder().port(port), "port " + port);
        }
        try (InProcessTarnServerProxy proxy = InProcessTarnServerProxy.builder().build()) {
            proxy.start();
            HttpResponse<String> listing = send(HttpRequest.newBuilder(proxy.uri()).GET());
            assertEquals(200, listing.statusCode());
            assertEquals(Optional.empty(), listing.headers().firstValue("Access-Control-Allow-Origin"));
        }
    }
}
