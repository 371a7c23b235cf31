package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/** A JVM killed outright takes its function processes with it. */
@Timeout(60)
class WorkerOrphanTest {
    // Gone, or a zombie that only waits for whoever adopted it to reap it.
    private static boolean gone(ProcessHandle p) {
        try {
            String stat = Files.readString(Path.of("/proc/" + p.pid() + "/stat"));
            String state = stat.substring(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
            return state.equals("Z") || state.equals("X");
        } catch (IOException e) {
            return true;
        }
    }

    /**
     * A warm function that answers its first call and then blocks in the shell itself, opening a
     * FIFO nobody writes to: the end of its input (the JVM gone) does not wake it, so only being
     * killed ends it.
     */
    private static Path holdingComponent(Path dir) throws Exception {
        Path fifo = dir.resolve("never.fifo");
        Process mkfifo = new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start();
        assertTrue(mkfifo.waitFor(WAIT.toMillis(), TimeUnit.MILLISECONDS) && mkfifo.exitValue() == 0, "mkfifo");
        Path hold = dir.resolve("hold");
        Files.writeString(hold, "#!/bin/sh\nread line\necho '{\"results\":[1]}'\nread x < ./never.fifo\n");
        assertTrue(hold.toFile().setExecutable(true));
        return dir;
    }

    @Test
    void killingTheJvmLeavesNoWorkerBehind(@TempDir Path dir) throws Exception {
        String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        Process host = new ProcessBuilder(java,
                "-Dcorvex.tarn.library=" + System.getProperty("corvex.tarn.library"),
                "-Dcorvex.tarn.examples=" + System.getProperty("corvex.tarn.examples"),
                "-cp", System.getProperty("java.class.path"),
                WarmWorkerHost.class.getName(), holdingComponent(dir).toString())
                .redirectErrorStream(true)
                .start();
        List<ProcessHandle> workers;
        try {
            BufferedReader lines = new BufferedReader(new InputStreamReader(host.getInputStream(), StandardCharsets.UTF_8));
            CompletableFuture<String> ready = CompletableFuture.supplyAsync(() -> {
                try {
                    StringBuilder seen = new StringBuilder();
                    for (String line; (line = lines.readLine()) != null; ) {
                        if (line.equals(WarmWorkerHost.READY)) {
                            return line;
                        }
                        seen.append(line).append('\n');
                    }
                    return "ended: " + seen;
                } catch (IOException e) {
                    return e.toString();
                }
            });
            assertEquals(WarmWorkerHost.READY, ready.get(2 * WAIT.toMillis(), TimeUnit.MILLISECONDS));
            workers = host.descendants().collect(Collectors.toList());
            assertFalse(workers.isEmpty(), "the warm call left its worker running");
            assertTrue(workers.stream().anyMatch(w -> w.info().commandLine().orElse("").contains("hold")),
                    workers.stream().map(w -> w.info().commandLine().orElse("?")).collect(Collectors.toList()).toString());
            assertTrue(workers.stream().allMatch(ProcessHandle::isAlive));
        } finally {
            host.destroyForcibly(); // SIGKILL: no shutdown hook, no close()
        }
        assertTrue(host.waitFor(WAIT.toMillis(), TimeUnit.MILLISECONDS));

        long deadline = System.nanoTime() + WAIT.toNanos();
        while (!workers.stream().allMatch(WorkerOrphanTest::gone) && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
        List<String> left = workers.stream().filter(w -> !gone(w))
                .map(w -> w.pid() + " " + w.info().commandLine().orElse("?")).collect(Collectors.toList());
        // Do not leave them for the next test either way.
        workers.forEach(ProcessHandle::destroyForcibly);
        assertEquals(List.of(), left, "function processes that outlived their JVM");
    }
}
