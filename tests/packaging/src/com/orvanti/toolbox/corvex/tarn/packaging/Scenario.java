package com.orvanti.toolbox.corvex.tarn.packaging;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

/**
 * A fresh JVM running the Serve program as a source file, with only the given jar on its class
 * path: no library property and no library path unless a case adds them.
 */
final class Scenario implements AutoCloseable {
    static final String ANSWER = "200 {\"results\":[[11,22,33]]}";
    private static final long WAIT_SECONDS = 60;
    private static final String END = "\u0000end";

    private final String name;
    private final Process process;
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    private final StringBuffer output = new StringBuffer();
    private final Thread reader;

    private Scenario(String name, Process process) {
        this.name = name;
        this.process = process;
        reader = new Thread(this::read, "scenario " + name);
        reader.setDaemon(true);
        reader.start();
    }

    /** Starts it in the directory; the environment drops every variable that points the JVM elsewhere. */
    static Scenario start(String name, Path classPath, Path directory, Map<String, String> environment,
            List<String> jvmOptions) throws IOException {
        return launch(name, List.of("-cp", classPath.toString()), directory, environment, jvmOptions);
    }

    /** The same with the jar on the module path instead, as the automatic module it names. */
    static Scenario startOnModulePath(String name, Path jar, Path directory, Map<String, String> environment)
            throws IOException {
        return launch(name, List.of("--module-path", jar.toString(), "--add-modules", "com.orvanti.toolbox.corvex.tarn"),
                directory, environment, List.of());
    }

    private static Scenario launch(String name, List<String> placement, Path directory, Map<String, String> environment,
            List<String> jvmOptions) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Artefacts.property("java"));
        command.add("-Xcheck:jni");
        command.addAll(jvmOptions);
        command.addAll(placement);
        command.add(Artefacts.property("scenario"));
        command.add(Artefacts.property("component"));
        ProcessBuilder builder = new ProcessBuilder(command).directory(directory.toFile()).redirectErrorStream(true);
        Map<String, String> env = builder.environment();
        for (String v : List.of("XDG_CACHE_HOME", "LD_LIBRARY_PATH", "CLASSPATH", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                "JDK_JAVA_OPTIONS")) {
            env.remove(v);
        }
        env.putAll(environment);
        return new Scenario(name, builder.start());
    }

    private void read() {
        try (BufferedReader in = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null;) {
                // Echoed, so the test's own checks for JNI warnings see the child's too.
                System.out.println("[" + name + "] " + line);
                output.append(line).append('\n');
                lines.add(line);
            }
        } catch (IOException e) {
            output.append("(reading failed: ").append(e).append(")\n");
        } finally {
            lines.add(END);
        }
    }

    /** The rest of the first line from now on that starts with the prefix. */
    String awaitLine(String prefix) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_SECONDS);
        while (true) {
            String line = lines.poll(Math.max(0, deadline - System.nanoTime()), TimeUnit.NANOSECONDS);
            if (line == null || line.equals(END)) {
                fail(name + ": no line \"" + prefix + "...\" " + (line == null ? "in time" : "before the end") + "; output:\n" + output);
            }
            if (line.startsWith(prefix)) {
                return line.substring(prefix.length());
            }
        }
    }

    /** Ends its input, which lets a serving scenario stop, and returns the exit status. */
    int finish() throws IOException, InterruptedException {
        process.getOutputStream().close();
        assertTrue(process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS), name + " did not end; output:\n" + output);
        reader.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
        String text = output.toString();
        assertFalse(text.contains("WARNING in native method") || text.contains("FATAL ERROR in native method"),
                name + " misused JNI:\n" + text);
        return process.exitValue();
    }

    String output() {
        return output.toString();
    }

    @Override
    public void close() {
        process.destroyForcibly();
    }
}
