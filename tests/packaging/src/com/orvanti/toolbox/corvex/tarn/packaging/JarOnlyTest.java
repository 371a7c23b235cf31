package com.orvanti.toolbox.corvex.tarn.packaging;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

/** The jar as the one thing an application needs: it finds, extracts and loads its own library. */
class JarOnlyTest {
    private static final String LIBRARY = "libcorvex_tarn_jni.so";

    @TempDir
    Path temp;

    /** A directory holding nothing but a copy of the versioned jar; returns the jar. */
    private Path applicationWithJarOnly() throws IOException {
        Path app = Files.createDirectory(temp.resolve("app"));
        Path jar = Files.copy(Artefacts.versionedJar(), app.resolve("corvex_tarn-" + Artefacts.version() + ".jar"));
        try (Stream<Path> files = Files.list(app)) {
            assertEquals(List.of(jar), files.collect(Collectors.toList()));
        }
        return jar;
    }

    private static Path extracted(Path cache) throws Exception {
        return cache.resolve(Artefacts.sha256(Artefacts.libraryInJar(Artefacts.versionedJar()))).resolve(LIBRARY);
    }

    private static Set<PosixFilePermission> permissions(String text) {
        return PosixFilePermissions.fromString(text);
    }

    private static List<String> namesIn(Path directory) throws IOException {
        try (Stream<Path> files = Files.list(directory)) {
            return files.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    @Test
    void theJarAloneServesAndASecondJvmAndALaterRunReuseTheCopyTheFirstExtracted() throws Exception {
        Path jar = applicationWithJarOnly();
        Path cacheHome = temp.resolve("cache-home");
        Map<String, String> env = Map.of("XDG_CACHE_HOME", cacheHome.toString());
        Path library = extracted(cacheHome.resolve("corvex_tarn"));

        try (Scenario first = Scenario.start("first", jar, jar.getParent(), env, List.of())) {
            assertEquals(Scenario.ANSWER, first.awaitLine("answer "));
            String mapped = first.awaitLine("library ");
            first.awaitLine("ready");
            Object inode = Files.getAttribute(library, "unix:ino");
            assertEquals(inode + " " + library, mapped, "the first JVM maps the extracted copy");

            // The first JVM still has the library mapped while the second one starts.
            try (Scenario second = Scenario.start("second", jar, jar.getParent(), env, List.of())) {
                assertEquals(Scenario.ANSWER, second.awaitLine("answer "));
                assertEquals(mapped, second.awaitLine("library "), "the second JVM maps the same file, not a new copy");
                second.awaitLine("ready");
                assertEquals(0, second.finish(), second.output());
            }
            assertEquals(0, first.finish(), first.output());
            assertEquals(inode, Files.getAttribute(library, "unix:ino"));

            // A later run, once both have ended, takes the same copy as well.
            try (Scenario later = Scenario.start("later", jar, jar.getParent(), env, List.of())) {
                assertEquals(Scenario.ANSWER, later.awaitLine("answer "));
                assertEquals(mapped, later.awaitLine("library "));
                later.awaitLine("ready");
                assertEquals(0, later.finish(), later.output());
            }
        }

        assertArrayEquals(Artefacts.libraryInJar(jar), Files.readAllBytes(library));
        assertAll(
                () -> assertEquals(permissions("rwx------"), Files.getPosixFilePermissions(library.getParent().getParent())),
                () -> assertEquals(permissions("rwx------"), Files.getPosixFilePermissions(library.getParent())),
                () -> assertEquals(permissions("r-x------"), Files.getPosixFilePermissions(library)),
                () -> assertEquals(List.of(LIBRARY), namesIn(library.getParent()), "no temporary file is left"));
    }

    @Test
    void jvmsStartingTogetherOnAnEmptyCacheAgreeOnOneCopy() throws Exception {
        Path jar = applicationWithJarOnly();
        Path cache = temp.resolve("cache");
        Path library = extracted(cache);
        List<Scenario> scenarios = new ArrayList<>();
        try {
            for (int i = 0; i < 3; i++) {
                scenarios.add(Scenario.start("together-" + i, jar, jar.getParent(), Map.of(),
                        List.of("-Dcorvex.tarn.cacheDir=" + cache)));
            }
            Set<String> mapped = new java.util.HashSet<>();
            for (Scenario s : scenarios) {
                assertEquals(Scenario.ANSWER, s.awaitLine("answer "));
                mapped.add(s.awaitLine("library "));
                s.awaitLine("ready");
            }
            // One file for all, still in place: no JVM replaced the copy another had mapped.
            assertEquals(Set.of(Files.getAttribute(library, "unix:ino") + " " + library), mapped);
            for (Scenario s : scenarios) {
                assertEquals(0, s.finish(), s.output());
            }
        } finally {
            scenarios.forEach(Scenario::close);
        }
        assertArrayEquals(Artefacts.libraryInJar(jar), Files.readAllBytes(library));
        assertEquals(List.of(LIBRARY), namesIn(library.getParent()), "no temporary file is left");
    }

    @Test
    void onTheModulePathTheJarServesToo() throws Exception {
        Path jar = applicationWithJarOnly();
        Path cacheHome = temp.resolve("cache-home");
        Path library = extracted(cacheHome.resolve("corvex_tarn"));
        try (Scenario s = Scenario.startOnModulePath("module-path", jar, jar.getParent(),
                Map.of("XDG_CACHE_HOME", cacheHome.toString()))) {
            assertEquals(Scenario.ANSWER, s.awaitLine("answer "));
            assertTrue(s.awaitLine("library ").endsWith(" " + library));
            s.awaitLine("ready");
            assertEquals(0, s.finish(), s.output());
        }
    }

    @Test
    void aDamagedCopyInTheCacheIsReplaced() throws Exception {
        Path jar = applicationWithJarOnly();
        Path cache = temp.resolve("cache");
        Path library = extracted(cache);
        Files.createDirectories(library.getParent(), PosixFilePermissions.asFileAttribute(permissions("rwx------")));
        Files.setPosixFilePermissions(cache, permissions("rwx------"));
        Files.write(library, new byte[] {0x7f, 'E', 'L', 'F'});
        Object damaged = Files.getAttribute(library, "unix:ino");

        try (Scenario s = Scenario.start("damaged", jar, jar.getParent(), Map.of(), List.of("-Dcorvex.tarn.cacheDir=" + cache))) {
            assertEquals(Scenario.ANSWER, s.awaitLine("answer "));
            assertTrue(s.awaitLine("library ").endsWith(" " + library));
            s.awaitLine("ready");
            assertEquals(0, s.finish(), s.output());
        }
        assertArrayEquals(Artefacts.libraryInJar(jar), Files.readAllBytes(library));
        assertNotEquals(damaged, Files.getAttribute(library, "unix:ino"));
    }

    @Test
    void withoutACopyInTheJarTheLibraryPathServes() throws Exception {
        Path shipped = Artefacts.path("shippedLibrary");
        Path empty = Files.createDirectory(temp.resolve("empty-cache"));
        try (Scenario s = Scenario.start("library-path", Artefacts.path("classesJar"), temp, Map.of(),
                List.of("-Djava.library.path=" + shipped.getParent(), "-Dcorvex.tarn.cacheDir=" + empty))) {
            assertEquals(Scenario.ANSWER, s.awaitLine("answer "));
            assertTrue(s.awaitLine("library ").endsWith(" " + shipped));
            s.awaitLine("ready");
            assertEquals(0, s.finish(), s.output());
        }
        assertEquals(List.of(), namesIn(empty), "nothing is extracted from a jar that carries no library");
    }

    interface Setup {
        void prepare(Path dir) throws Exception;
    }

    /** A failed load, with what the message must say about each place tried. */
    record Failure(String name, boolean withLibrary, Setup setup, List<String> options, List<String> said,
            List<String> notSaid) {}

    @Test
    void aFailureNamesEveryPlaceTriedAndWhy() throws Exception {
        String entry = Artefacts.entry();
        Path cache = temp.resolve("cache");
        Path emptyPath = temp.resolve("no-library-here");
        String hash = Artefacts.sha256(Artefacts.libraryInJar(Artefacts.versionedJar()));
        String libraryPath = "2. corvex_tarn_jni on java.library.path: no corvex_tarn_jni in java.library.path: " + emptyPath;
        Path missing = temp.resolve("missing").resolve(LIBRARY);
        Path notADirectory = temp.resolve("a-file");
        List<Failure> cases = List.of(
                new Failure("the property names a missing file", true, dir -> {},
                        List.of("-Dcorvex.tarn.library=" + missing),
                        List.of("1. the file " + missing + " (from -Dcorvex.tarn.library): ", "Can't load library: " + missing),
                        List.of("\n  2. ", "the jar's copy")),
                new Failure("the jar carries no library", false, dir -> {},
                        List.of("-Dcorvex.tarn.cacheDir=" + cache),
                        List.of("1. the jar's copy " + entry + ": not in file:", libraryPath,
                                "Set -Dcorvex.tarn.library=/abs/path/" + LIBRARY),
                        List.of()),
                new Failure("the cache directory is a file", true, dir -> Files.writeString(notADirectory, "x"),
                        List.of("-Dcorvex.tarn.cacheDir=" + notADirectory),
                        List.of("1. the jar's copy " + entry + ": cannot extract it into " + notADirectory.resolve(hash)
                                + ": " + notADirectory + " is not a directory", libraryPath),
                        List.of()),
                new Failure("the extraction directory is writable by others", true, dir -> {
                    Files.createDirectories(cache.resolve(hash));
                    Files.setPosixFilePermissions(cache, permissions("rwx------"));
                    Files.setPosixFilePermissions(cache.resolve(hash), permissions("rwxrwxrwx"));
                }, List.of("-Dcorvex.tarn.cacheDir=" + cache),
                        List.of("1. the jar's copy " + entry + ": cannot extract it into " + cache.resolve(hash) + ": "
                                + cache.resolve(hash) + " is writable by others (rwxrwxrwx)", libraryPath),
                        List.of()));

        for (Failure c : cases) {
            Path dir = Files.createTempDirectory(temp, "case");
            deleteTree(cache);
            Files.deleteIfExists(notADirectory);
            c.setup().prepare(dir);
            Path jar = c.withLibrary() ? Artefacts.versionedJar() : Artefacts.path("classesJar");
            List<String> options = new ArrayList<>(c.options());
            options.add("-Djava.library.path=" + emptyPath);
            String output;
            try (Scenario s = Scenario.start("failure", jar, dir, Map.of(), options)) {
                String first = s.awaitLine("failure: ");
                assertEquals(3, s.finish(), c.name());
                output = s.output();
                assertTrue(first.startsWith("cannot load the corvex tarn library " + LIBRARY + "; tried:"), c.name() + ": " + first);
            }
            for (String text : c.said()) {
                assertTrue(output.contains(text), c.name() + ": no \"" + text + "\" in\n" + output);
            }
            for (String text : c.notSaid()) {
                assertFalse(output.contains(text), c.name() + ": \"" + text + "\" in\n" + output);
            }
            if (c.withLibrary() && Files.isDirectory(cache.resolve(hash))) {
                assertFalse(Files.exists(cache.resolve(hash).resolve(LIBRARY)), c.name() + ": refused, yet extracted");
            }
        }
    }

    private static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root)) {
            return;
        }
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path p : paths.sorted((a, b) -> b.getNameCount() - a.getNameCount()).collect(Collectors.toList())) {
                Files.delete(p);
            }
        }
    }
}
