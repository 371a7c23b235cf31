package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.get;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.logging.LogRecord;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** A proxy dropped without close() is disposed of once unreachable, and reported. */
@Timeout(60)
class CleanerTest {
    private static final String CREATOR = "tarn-dropped";

    // Threads of this process by their kernel name. Threads the server starts inherit the name of
    // the thread that started them, so they carry the creating Java thread's name.
    private static long threadsNamed(String name) {
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            return tasks.filter(t -> {
                try {
                    return Files.readString(t.resolve("comm")).trim().equals(name);
                } catch (IOException e) {
                    return false; // the thread ended meanwhile
                }
            }).count();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static boolean listening(int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress("127.0.0.1", port), 1000);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    @Test
    void aDroppedProxyIsDisposedOfAndReportedOnce() throws Exception {
        AtomicInteger port = new AtomicInteger();
        AtomicInteger heard = new AtomicInteger();
        // Held until the proxy has been seen serving: a collection meanwhile would end it too early.
        AtomicReference<InProcessTarnServerProxy> held = new AtomicReference<>();
        try (LogCapture log = new LogCapture(LogCapture.PROXY_LOGGER)) {
            Thread creator = new Thread(() -> {
                try {
                    // Made by the builder: the warning still names this lambda, not the builder.
                    InProcessTarnServerProxy dropped = InProcessTarnServerProxy.builder().build();
                    dropped.addRequestEventListener(RequestInfoListener.onStart(e -> heard.incrementAndGet()));
                    dropped.addLogEventListener(e -> heard.incrementAndGet());
                    dropped.start();
                    port.set(dropped.getHttpPort());
                    held.set(dropped);
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            }, CREATOR);
            creator.start();
            creator.join(WAIT.toMillis());
            assertTrue(port.get() > 0, "the dropped proxy started");
            assertEquals(200, get(port.get(), "/").statusCode(), "it serves");
            assertTrue(threadsNamed(CREATOR) > 0, "the server's threads are there to be ended");
            held.set(null);

            long deadline = System.nanoTime() + WAIT.toNanos();
            while ((listening(port.get()) || threadsNamed(CREATOR) > 0) && System.nanoTime() < deadline) {
                System.gc();
                Thread.sleep(50);
            }
            assertTrue(!listening(port.get()), "the port is still taken");
            assertEquals(0, threadsNamed(CREATOR), "server threads left");

            List<LogRecord> warnings = log.records.stream()
                    .filter(r -> LogCapture.text(r).contains("never closed")).collect(Collectors.toList());
            assertEquals(1, warnings.size(), warnings.stream().map(LogCapture::text).collect(Collectors.toList()).toString());
            String text = LogCapture.text(warnings.get(0));
            assertTrue(text.contains(CleanerTest.class.getName()), "names where it was created: " + text);
        }
    }
}
