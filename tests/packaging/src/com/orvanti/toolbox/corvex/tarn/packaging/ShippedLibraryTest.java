package com.orvanti.toolbox.corvex.tarn.packaging;

import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

/** The library as it ships inside the jar, and the jar itself. */
class ShippedLibraryTest {
    // The C and C++ runtimes (glibc's pieces, libstdc++, libgcc) and nothing else; the JVM is
    // already in the process.
    private static final Pattern RUNTIME = Pattern.compile(
            "lib(c|m|dl|rt|pthread)\\.so\\.[0-9]+|libstdc\\+\\+\\.so\\.6|libgcc_s\\.so\\.1|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+");

    @TempDir
    Path temp;

    private Path jarCopy() throws Exception {
        return Files.write(temp.resolve("libcorvex_tarn_jni.so"), Artefacts.libraryInJar(Artefacts.versionedJar()));
    }

    private static List<String> needed(Path library) throws Exception {
        List<String> needed = new ArrayList<>();
        Matcher m = Pattern.compile("\\(NEEDED\\)\\s+Shared library: \\[([^\\]]+)\\]")
                .matcher(Artefacts.run(Artefacts.property("readelf"), "-d", "-W", library.toString()));
        while (m.find()) {
            needed.add(m.group(1));
        }
        return needed;
    }

    private static Set<String> sections(Path file) throws Exception {
        Matcher m = Pattern.compile("^\\s*\\[\\s*\\d+\\]\\s+(\\S+)", Pattern.MULTILINE)
                .matcher(Artefacts.run(Artefacts.property("readelf"), "-S", "-W", file.toString()));
        Set<String> names = new java.util.TreeSet<>();
        while (m.find()) {
            names.add(m.group(1));
        }
        return names;
    }

    private static String buildId(Path file) throws Exception {
        Matcher m = Pattern.compile("Build ID: ([0-9a-f]+)").matcher(Artefacts.run(Artefacts.property("readelf"), "-n", file.toString()));
        assertTrue(m.find(), file + " has no build ID");
        return m.group(1);
    }

    @Test
    void needsNoBoostLibraryNorAnythingBeyondTheCAndCppRuntimes() throws Exception {
        for (Path library : List.of(jarCopy(), Artefacts.path("builtLibrary"))) {
            List<String> needed = needed(library);
            assertTrue(needed.contains("libc.so.6") && needed.contains("libstdc++.so.6"), library + " needs " + needed);
            assertEquals(List.of(), needed.stream().filter(n -> n.toLowerCase().contains("boost")).collect(Collectors.toList()),
                    library + " needs a Boost library");
            assertEquals(List.of(), needed.stream().filter(n -> !RUNTIME.matcher(n).matches()).collect(Collectors.toList()),
                    library + " needs more than the C and C++ runtimes");
        }
    }

    @Test
    void theJarCarriesTheStrippedLibraryWhereTheBuildMachinesProcessorNamesIt() throws Exception {
        String processor = Artefacts.run("uname", "-m").trim();
        assertEquals("bin/linux-" + processor + "/libcorvex_tarn_jni.so", Artefacts.entry());

        Path copy = jarCopy();
        assertArrayEquals(Files.readAllBytes(Artefacts.path("shippedLibrary")), Files.readAllBytes(copy));
        Set<String> sections = sections(copy);
        assertTrue(sections.contains(".gnu_debuglink") && sections.contains(".dynsym"), sections.toString());
        assertFalse(sections.contains(".symtab") || sections.stream().anyMatch(s -> s.startsWith(".debug_")),
                "not stripped: " + sections);
        assertTrue(Artefacts.run(Artefacts.property("readelf"), "--string-dump=.gnu_debuglink", copy.toString())
                .contains("libcorvex_tarn_jni.so.debug"));

        Path debug = Artefacts.path("debugFile");
        assertEquals("libcorvex_tarn_jni.so.debug", debug.getFileName().toString());
        assertEquals(buildId(Artefacts.path("builtLibrary")), buildId(copy));
        assertEquals(buildId(copy), buildId(debug), "the debug file belongs to the shipped copy");
        if (Boolean.parseBoolean(Artefacts.property("debugInfo"))) {
            assertTrue(sections(debug).contains(".debug_info"), "no debug information in " + debug);
        }
    }

    @Test
    void theJarIsVersionedAndNamesItsModule() throws Exception {
        Path versioned = Artefacts.versionedJar();
        assertEquals("corvex_tarn-" + Artefacts.version() + ".jar", versioned.getFileName().toString());
        assertArrayEquals(Files.readAllBytes(versioned), Files.readAllBytes(Artefacts.path("jar")),
                "corvex_tarn.jar and the versioned jar differ");
        try (JarFile jar = new JarFile(versioned.toFile())) {
            Attributes main = jar.getManifest().getMainAttributes();
            assertEquals("corvex-tarn", main.getValue("Implementation-Title"));
            assertEquals("com.orvanti.toolbox", main.getValue("Implementation-Vendor-Id"));
            assertEquals(Artefacts.version(), main.getValue("Implementation-Version"));
            assertEquals("com.orvanti.toolbox.corvex.tarn", main.getValue("Automatic-Module-Name"));
        }
        assertTrue(Artefacts.version().matches("\\d+\\.\\d+\\.\\d+\\.\\d+"), Artefacts.version());

        // On the module path the jar is an automatic module of that name and version.
        Set<ModuleReference> modules = ModuleFinder.of(versioned).findAll();
        assertEquals(1, modules.size());
        ModuleDescriptor module = modules.iterator().next().descriptor();
        assertTrue(module.isAutomatic());
        assertEquals("com.orvanti.toolbox.corvex.tarn", module.name());
        assertEquals(Artefacts.version(), module.rawVersion().orElse(""));
        assertTrue(module.packages().contains("com.orvanti.toolbox.corvex.tarn"), module.packages().toString());
    }
}
