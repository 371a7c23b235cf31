package com.orvanti.toolbox.corvex.tarn.e2e;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnComponentDefinition;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

final class TestSupport {
    /** Upper bound for anything the tests wait for; a healthy run needs a fraction of it. */
    static final Duration WAIT = Duration.ofSeconds(10);

    static final List<String> EXAMPLE_FUNCTIONS = List.of("add", "greet", "fail");

    private static final HttpClient HTTP = HttpClient.newBuilder()
            .version(HttpClient.Version.HTTP_1_1)
            .connectTimeout(WAIT)
            .build();

    private TestSupport() {}

    /** The example component's directory, handed in by the build. */
    static Path exampleDir() {
        String dir = System.getProperty("corvex.tarn.examples");
        assertNotNull(dir, "run with -Dcorvex.tarn.examples=<build>/examples/component");
        Path path = Path.of(dir).toAbsolutePath();
        assertTrue(Files.isDirectory(path), "no example component at " + path);
        return path;
    }

    static TarnComponentDefinition exampleComponent() {
        return new ComponentDefinition(exampleDir().toString(), List.of(), EXAMPLE_FUNCTIONS);
    }

    /** GET with optional extra headers, given as name, value pairs. */
    static HttpResponse<String> get(int port, String path, String... headers) throws Exception {
        HttpRequest.Builder request = HttpRequest.newBuilder(uri(port, path)).timeout(WAIT).GET();
        if (headers.length > 0) {
            request.headers(headers);
        }
        return HTTP.send(request.build(), HttpResponse.BodyHandlers.ofString());
    }

    static HttpResponse<String> post(int port, String path, String json) throws Exception {
        HttpRequest request = HttpRequest.newBuilder(uri(port, path))
                .timeout(WAIT)
                .header("Content-Type", "application/json")
                .POST(HttpRequest.BodyPublishers.ofString(json))
                .build();
        return HTTP.send(request, HttpResponse.BodyHandlers.ofString());
    }

    private static URI uri(int port, String path) {
        return URI.create("http://127.0.0.1:" + port + path);
    }

    static ServerEventInfo startAsync(InProcessTarnServerProxy proxy) throws Exception {
        CompletableFuture<ServerEventInfo> outcome = new CompletableFuture<>();
        proxy.startAsync(outcome::complete);
        return outcome.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
    }

    static ServerEventInfo stopAsync(InProcessTarnServerProxy proxy) throws Exception {
        CompletableFuture<ServerEventInfo> outcome = new CompletableFuture<>();
        proxy.stopAsync(outcome::complete);
        return outcome.get(WAIT.toMillis(), TimeUnit.MILLISECONDS);
    }

    /** Takes events off the queue until one matches; fails once WAIT has passed without one. */
    static <T> T awaitEvent(BlockingQueue<T> queue, Predicate<T> wanted, String what) throws InterruptedException {
        long deadline = System.nanoTime() + WAIT.toNanos();
        while (true) {
            long left = deadline - System.nanoTime();
            T event = left > 0 ? queue.poll(left, TimeUnit.NANOSECONDS) : null;
            if (event == null) {
                throw new AssertionError("no " + what + " within " + WAIT.toSeconds() + " s");
            }
            if (wanted.test(event)) {
                return event;
            }
        }
    }

    static List<Object> results(HttpResponse<String> answer) {
        return Json.array(Json.object(Json.parse(answer.body())).get("results"));
    }
}
