package com.orvanti.toolbox.corvex.tarn.packaging;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.zip.ZipEntry;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

/** The build's artefacts and tools, as the build passes them in system properties. */
final class Artefacts {
    private Artefacts() {}

    static String property(String name) {
        String value = System.getProperty("packaging." + name);
        assertNotNull(value, "-Dpackaging." + name + " is not set");
        return value;
    }

    static Path path(String name) {
        return Path.of(property(name));
    }

    static String version() {
        return property("version");
    }

    /** corvex_tarn-VERSION.jar, the jar an application ships. */
    static Path versionedJar() {
        return path("versionedJar");
    }

    /** Where the jar carries the library, bin/SYSTEM-PROCESSOR/libcorvex_tarn_jni.so. */
    static String entry() {
        return property("entry");
    }

    static byte[] libraryInJar(Path jar) throws IOException {
        try (JarFile file = new JarFile(jar.toFile())) {
            ZipEntry e = file.getEntry(entry());
            assertNotNull(e, jar + " has no " + entry());
            try (InputStream in = file.getInputStream(e)) {
                return in.readAllBytes();
            }
        }
    }

    static String sha256(byte[] bytes) throws NoSuchAlgorithmException {
        return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
    }

    /** Runs a tool to its end (bounded) and returns its output; fails the test on a non-zero status. */
    static String run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        p.getOutputStream().close();
        // The output is small; reading it first cannot block the tool on a full pipe.
        byte[] out = p.getInputStream().readAllBytes();
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), String.join(" ", command) + " did not end");
        String text = new String(out);
        assertTrue(p.exitValue() == 0, String.join(" ", command) + " failed with " + p.exitValue() + ":\n" + text);
        return text;
    }
}
