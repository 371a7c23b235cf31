package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.results;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Connections past the server's cap cost the host application nothing it needs. */
@Timeout(60)
class ConnectionCapTest extends ExampleServerTest {
    private static final int CAP = 256;  // the server's default
    private static final int OPENED = CAP + 64;

    /** Whether the server has closed the channel; never blocks. */
    private static boolean closedByServer(SocketChannel channel) {
        try {
            return channel.read(ByteBuffer.allocate(512)) < 0;
        } catch (IOException e) {
            return true;  // reset
        }
    }

    private static int closedCount(List<SocketChannel> channels) {
        int closed = 0;
        for (SocketChannel c : channels) {
            if (!c.isOpen() || closedByServer(c)) {
                closed++;
                try {
                    c.close();
                } catch (IOException ignored) {
                    // already gone
                }
            }
        }
        return closed;
    }

    @Test
    void connectionsPastTheCapLeaveCallsAndFilesWorking() throws Exception {
        List<SocketChannel> idle = new ArrayList<>();
        Path dir = Files.createTempDirectory("corvex-cap");
        try {
            for (int i = 0; i < OPENED; i++) {
                SocketChannel channel = SocketChannel.open(new InetSocketAddress("127.0.0.1", port));
                channel.configureBlocking(false);
                idle.add(channel);
            }
            // The server holds at most CAP of them: the rest were closed to make room.
            long deadline = System.nanoTime() + WAIT.toNanos();
            int closed = closedCount(idle);
            while (closed < OPENED - CAP && System.nanoTime() < deadline) {
                Thread.sleep(20);
                closed = closedCount(idle);
            }
            assertTrue(closed >= OPENED - CAP, closed + " of " + OPENED + " idle connections closed");

            // A normal call still gets through...
            var answer = post(port, "/calc/add", "{\"args\": [[1, 2], [10, 20]], \"resultCount\": 1}");
            assertEquals(200, answer.statusCode(), answer.body());
            assertEquals(Json.parse("[[11, 22]]"), results(answer));

            // ...and the host application can still open files, many at once.
            List<Path> files = new ArrayList<>();
            for (int i = 0; i < 64; i++) {
                Path f = dir.resolve("file" + i);
                Files.writeString(f, "content " + i);
                files.add(f);
            }
            List<java.io.InputStream> streams = new ArrayList<>();
            try {
                for (Path f : files) {
                    streams.add(Files.newInputStream(f));
                }
                for (int i = 0; i < streams.size(); i++) {
                    assertEquals("content " + i, new String(streams.get(i).readAllBytes(), StandardCharsets.UTF_8));
                }
            } finally {
                for (var s : streams) {
                    s.close();
                }
            }
        } finally {
            for (SocketChannel c : idle) {
                c.close();
            }
            try (var paths = Files.list(dir)) {
                for (Path p : (Iterable<Path>) paths::iterator) {
                    Files.delete(p);
                }
            }
            Files.delete(dir);
        }
    }
}
