package com.orvanti.toolbox.corvex.tarn.bench;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

/**
 * Two of the servers the benchmark drives, in one JVM on loopback: an in-process server with the
 * example component deployed as "demo", and a JDK HttpServer answering every request with the very
 * bytes the in-process server answers GET / with, on as many handler threads as the in-process
 * server has I/O threads. With SEARCH_DIR, that directory is the component's search path and its
 * "once" a function of it as well. Prints both ports, then serves until its standard input closes
 * or the time limit passes.
 */
public final class BenchServer {
    private BenchServer() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 1 || args.length > 4) {
            System.err.println("usage: BenchServer COMPONENT_DIR [MAX_SECONDS [JDK_THREADS [SEARCH_DIR]]]");
            System.exit(2);
        }
        // Without it, the JDK server's separate header and body writes meet the client's delayed
        // ACK and every keep-alive answer waits about 40 ms: a baseline that would flatter us.
        System.setProperty("sun.net.httpserver.nodelay", "true");
        Path dir = Path.of(args[0]).toAbsolutePath();
        long maxSeconds = args.length > 1 ? Long.parseLong(args[1]) : 300;
        int threads = args.length > 2 ? Integer.parseInt(args[2]) : 4;
        List<String> searchPath = args.length > 3 ? List.of(Path.of(args[3]).toAbsolutePath().toString()) : List.of();
        List<String> functions = args.length > 3 ? List.of("add", "greet", "once") : List.of("add", "greet");

        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            proxy.start();
            proxy.addComponent("demo", new ComponentDefinition(dir.toString(), searchPath, functions));
            int tarnPort = proxy.getHttpPort();
            byte[] root = fetchRoot(tarnPort);

            ExecutorService pool = Executors.newFixedThreadPool(threads);
            HttpServer jdk = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 1024);
            jdk.createContext("/", exchange -> {
                try (InputStream in = exchange.getRequestBody()) {
                    in.readAllBytes();
                }
                exchange.getResponseHeaders().set("Content-Type", "application/json");
                exchange.getResponseHeaders().set("Cache-Control", "no-store");
                exchange.getResponseHeaders().set("X-Content-Type-Options", "nosniff");
                exchange.sendResponseHeaders(200, root.length);
                try (OutputStream out = exchange.getResponseBody()) {
                    out.write(root);
                }
            });
            jdk.setExecutor(pool);
            jdk.start();
            try {
                System.out.println("tarn_port=" + tarnPort);
                System.out.println("jdk_port=" + jdk.getAddress().getPort());
                System.out.println("jdk_threads=" + threads);
                System.out.println("ready");
                System.out.flush();
                waitForEndOfInput(maxSeconds);
            } finally {
                jdk.stop(0);
                pool.shutdownNow();
            }
        }
    }

    private static byte[] fetchRoot(int port) throws IOException, InterruptedException {
        HttpClient client = HttpClient.newBuilder().version(HttpClient.Version.HTTP_1_1).build();
        HttpResponse<byte[]> answer = client.send(
                HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/")).GET().build(),
                HttpResponse.BodyHandlers.ofByteArray());
        if (answer.statusCode() != 200) {
            throw new IOException("GET / answered " + answer.statusCode());
        }
        return answer.body();
    }

    private static void waitForEndOfInput(long maxSeconds) throws InterruptedException {
        Thread reader = new Thread(() -> {
            try {
                while (System.in.read() >= 0) {
                    // drain until the driver closes its end
                }
            } catch (IOException e) {
                // a broken pipe ends the wait like end of input
            }
        }, "stdin-watch");
        reader.setDaemon(true);
        reader.start();
        reader.join(maxSeconds * 1000);
    }
}
