package com.orvanti.toolbox.corvex.tarn.packaging;

import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

/** cmake --install into a fresh prefix, and the installed pieces at work. */
class InstallTest {
    @TempDir
    Path temp;

    @Test
    void installPutsTheJarInShareJavaAndTheLibraryInLib() throws Exception {
        Path prefix = temp.resolve("prefix");
        Artefacts.run(Artefacts.property("cmake"), "--install", Artefacts.property("buildDir"), "--prefix", prefix.toString());

        Path lib = prefix.resolve(Artefacts.property("libDir"));
        Path share = prefix.resolve(Artefacts.property("dataDir")).resolve("java");
        String versioned = "corvex_tarn-" + Artefacts.version() + ".jar";
        Path library = lib.resolve("libcorvex_tarn_jni.so");
        Path debug = lib.resolve(".debug/libcorvex_tarn_jni.so.debug");
        Path helpers = prefix.resolve(Artefacts.property("dataDir")).resolve("corvex_tarn");
        Path mavenRepository = prefix.resolve(Artefacts.property("dataDir")).resolve("maven-repo");
        try (Stream<Path> files = Files.walk(prefix)) {
            assertEquals(
                    Stream.of(library, debug, share.resolve(versioned), share.resolve("corvex_tarn.jar"),
                            helpers.resolve("tarn_function.py"), helpers.resolve("tarn_function.js")).sorted().collect(Collectors.toList()),
                    files.filter(p -> !Files.isDirectory(p, LinkOption.NOFOLLOW_LINKS) && !p.startsWith(mavenRepository))
                            .sorted().collect(Collectors.toList()),
                    "what is installed beside share/maven-repo (MavenRepositoryTest checks that)");
        }
        // The helpers for function authors are the source tree's, as they are.
        for (String helper : new String[] {"tarn_function.py", "tarn_function.js"}) {
            assertArrayEquals(Files.readAllBytes(Artefacts.path("component").resolve(helper)),
                    Files.readAllBytes(helpers.resolve(helper)), helper);
        }
        assertArrayEquals(Files.readAllBytes(Artefacts.versionedJar()), Files.readAllBytes(share.resolve(versioned)));
        assertTrue(Files.isSymbolicLink(share.resolve("corvex_tarn.jar")));
        assertEquals(Path.of(versioned), Files.readSymbolicLink(share.resolve("corvex_tarn.jar")));
        assertArrayEquals(Artefacts.libraryInJar(Artefacts.versionedJar()), Files.readAllBytes(library),
                "the installed library is the jar's stripped copy");
        assertTrue(Files.isExecutable(library));
        assertArrayEquals(Files.readAllBytes(Artefacts.path("debugFile")), Files.readAllBytes(debug));

        // The installed library, named explicitly, serves with the installed jar through its link.
        try (Scenario s = Scenario.start("installed", share.resolve("corvex_tarn.jar"), temp, Map.of(),
                List.of("-Dcorvex.tarn.library=" + library))) {
            assertEquals(Scenario.ANSWER, s.awaitLine("answer "));
            assertTrue(s.awaitLine("library ").endsWith(" " + library));
            s.awaitLine("ready");
            assertEquals(0, s.finish(), s.output());
        }
    }
}
