package com.orvanti.toolbox.corvex.tarn.packaging;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Properties;
import java.util.Set;
import java.util.TreeSet;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.w3c.dom.Element;

/** The Maven repository that cmake --install puts in share/maven-repo, and a Maven build using it. */
class MavenRepositoryTest {
    private static final String GROUP = "com.orvanti.toolbox";
    private static final String ARTIFACT = "corvex-tarn";

    @TempDir
    static Path temp;
    static Path repository;
    static Path dir;
    static String base;

    @BeforeAll
    static void install() throws Exception {
        Path prefix = temp.resolve("prefix");
        Artefacts.run(Artefacts.property("cmake"), "--install", Artefacts.property("buildDir"), "--prefix", prefix.toString());
        repository = prefix.resolve(Artefacts.property("dataDir")).resolve("maven-repo");
        dir = repository.resolve(GROUP.replace('.', '/')).resolve(ARTIFACT).resolve(Artefacts.version());
        base = ARTIFACT + "-" + Artefacts.version();
    }

    private static Path file(String suffix) {
        return dir.resolve(base + suffix);
    }

    private static String text(Element parent, String tag) {
        // Direct children only: a license's <url> is not the project's.
        for (var n = parent.getFirstChild(); n != null; n = n.getNextSibling()) {
            if (n instanceof Element && ((Element) n).getTagName().equals(tag)) {
                return n.getTextContent().trim();
            }
        }
        return null;
    }

    private static Set<String> entries(Path jar) throws Exception {
        try (JarFile f = new JarFile(jar.toFile())) {
            return f.stream().map(ZipEntry::getName).collect(Collectors.toCollection(TreeSet::new));
        }
    }

    @Test
    void theRepositoryHoldsTheJarItsPomSourcesAndJavadocWithTheirChecksums() throws Exception {
        List<String> kinds = List.of(".jar", ".pom", "-sources.jar", "-javadoc.jar");
        List<Path> expected = new ArrayList<>();
        for (String k : kinds) {
            expected.add(file(k));
            expected.add(file(k + ".sha1"));
            expected.add(file(k + ".md5"));
        }
        try (Stream<Path> files = Files.walk(repository)) {
            assertEquals(expected.stream().sorted().collect(Collectors.toList()),
                    files.filter(Files::isRegularFile).sorted().collect(Collectors.toList()));
        }
        assertArrayEquals(Files.readAllBytes(Artefacts.versionedJar()), Files.readAllBytes(file(".jar")),
                "the repository's jar is the shipped jar");
        for (String k : kinds) {
            byte[] bytes = Files.readAllBytes(file(k));
            for (String[] digest : new String[][] {{"SHA-1", ".sha1"}, {"MD5", ".md5"}}) {
                assertEquals(HexFormat.of().formatHex(MessageDigest.getInstance(digest[0]).digest(bytes)),
                        Files.readString(file(k + digest[1])).trim(), base + k + digest[1]);
            }
        }
    }

    @Test
    void thePomsCoordinatesAreTheJarsManifestAndItsDescriptionIsFilledIn() throws Exception {
        var factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(false);
        Element pom = factory.newDocumentBuilder().parse(file(".pom").toFile()).getDocumentElement();
        assertEquals("project", pom.getTagName());
        assertEquals("4.0.0", text(pom, "modelVersion"));
        assertEquals(GROUP, text(pom, "groupId"));
        assertEquals(ARTIFACT, text(pom, "artifactId"));
        assertEquals(Artefacts.version(), text(pom, "version"));
        assertEquals("jar", text(pom, "packaging"));
        for (String field : new String[] {"name", "description", "url"}) {
            String value = text(pom, field);
            assertTrue(value != null && !value.isBlank() && !value.contains("@"), field + ": " + value);
        }
        Element license = (Element) pom.getElementsByTagName("license").item(0);
        assertNotNull(license, "a license");
        assertFalse(text(license, "name").isBlank());
        assertTrue(text(license, "url").startsWith("https://"), text(license, "url"));
        assertEquals(0, pom.getElementsByTagName("dependency").getLength(), "the jar needs nothing else");

        try (JarFile jar = new JarFile(file(".jar").toFile())) {
            Attributes main = jar.getManifest().getMainAttributes();
            assertEquals(text(pom, "groupId"), main.getValue("Implementation-Vendor-Id"));
            assertEquals(text(pom, "artifactId"), main.getValue("Implementation-Title"));
            assertEquals(text(pom, "version"), main.getValue("Implementation-Version"));
            // Where Maven's own jars carry their POM and coordinates.
            String inside = "META-INF/maven/" + GROUP + "/" + ARTIFACT + "/";
            try (InputStream in = jar.getInputStream(jar.getEntry(inside + "pom.xml"))) {
                assertArrayEquals(Files.readAllBytes(file(".pom")), in.readAllBytes(), inside + "pom.xml");
            }
            Properties coordinates = new Properties();
            try (InputStream in = jar.getInputStream(jar.getEntry(inside + "pom.properties"))) {
                coordinates.load(in);
            }
            assertEquals(GROUP, coordinates.getProperty("groupId"));
            assertEquals(ARTIFACT, coordinates.getProperty("artifactId"));
            assertEquals(Artefacts.version(), coordinates.getProperty("version"));
        }
    }

    @Test
    void theSourcesAndTheJavadocHoldEveryPublicClass() throws Exception {
        Set<String> sources = entries(file("-sources.jar"));
        Set<String> javadoc = entries(file("-javadoc.jar"));
        assertTrue(javadoc.contains("index.html"), "javadoc index");
        List<String> publicClasses = new ArrayList<>();
        try (URLClassLoader loader = new URLClassLoader(new URL[] {file(".jar").toUri().toURL()}, null)) {
            for (String entry : entries(file(".jar"))) {
                if (!entry.endsWith(".class") || entry.startsWith("META-INF/")) {
                    continue;
                }
                // Loaded, not initialised: no native library is needed for that.
                Class<?> c = Class.forName(entry.substring(0, entry.length() - 6).replace('/', '.'), false, loader);
                if (c.isAnonymousClass() || c.isLocalClass() || c.isSynthetic()) {
                    continue;
                }
                boolean visible = true;
                for (Class<?> k = c; k != null; k = k.getEnclosingClass()) {
                    visible &= Modifier.isPublic(k.getModifiers());
                }
                if (!visible) {
                    continue;
                }
                publicClasses.add(c.getName());
                Class<?> top = c;
                while (top.getEnclosingClass() != null) {
                    top = top.getEnclosingClass();
                }
                String source = top.getName().replace('.', '/') + ".java";
                assertTrue(sources.contains(source), "no " + source + " in the sources jar");
                String page = c.getPackageName().replace('.', '/') + "/"
                        + c.getName().substring(c.getPackageName().length() + 1).replace('$', '.') + ".html";
                assertTrue(javadoc.contains(page), "no " + page + " in the javadoc jar");
            }
        }
        // The API's known faces, so that an empty scan cannot pass.
        for (String name : List.of("com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy",
                "com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy$Builder",
                "com.orvanti.toolbox.corvex.tarn.CompletedRequest", "com.orvanti.zunji.types.VkArrayRef")) {
            assertTrue(publicClasses.contains(name), name + " in " + publicClasses);
        }
        assertFalse(publicClasses.contains("com.orvanti.toolbox.corvex.tarn.RequestPairing"));
    }

    @Test
    void aMavenBuildOfflineTakesTheJarFromTheRepositoryAndTheApplicationServes() throws Exception {
        Path project = temp.resolve("consumer");
        Path source = Artefacts.path("consumer");
        try (Stream<Path> files = Files.walk(source)) {
            for (Path p : files.collect(Collectors.toList())) {
                Path target = project.resolve(source.relativize(p).toString());
                if (Files.isDirectory(p)) {
                    Files.createDirectories(target);
                } else {
                    Files.copy(p, target);
                }
            }
        }
        // Offline, with Debian's repository standing in for Maven Central (its plugins come from
        // Debian's packages) and a local repository of the test's own; file repositories are
        // allowed offline.
        Path localRepository = temp.resolve("m2");
        Path settings = temp.resolve("settings.xml");
        Files.writeString(settings, "<settings>\n"
                + "  <localRepository>" + localRepository + "</localRepository>\n"
                + "  <offline>true</offline>\n"
                + "  <profiles><profile><id>debian</id>\n"
                + "    <repositories><repository><id>central</id><url>" + Artefacts.path("debianRepository").toUri()
                + "</url><releases><checksumPolicy>ignore</checksumPolicy></releases></repository></repositories>\n"
                + "    <pluginRepositories><pluginRepository><id>central</id><url>" + Artefacts.path("debianRepository").toUri()
                + "</url><releases><checksumPolicy>ignore</checksumPolicy></releases></pluginRepository></pluginRepositories>\n"
                + "  </profile></profiles>\n"
                + "  <activeProfiles><activeProfile>debian</activeProfile></activeProfiles>\n"
                + "</settings>\n", StandardCharsets.UTF_8);
        String build = Artefacts.run(Artefacts.property("mvn"), "-B", "-o", "-q", "-s", settings.toString(),
                "-f", project.resolve("pom.xml").toString(), "-Daether.offline.protocols=file",
                "-Dcorvex.repository=" + repository.toUri(), "package");
        Path app = project.resolve("target/corvex-tarn-consumer-1.jar");
        assertTrue(Files.isRegularFile(app), "no " + app + " after:\n" + build);
        // Maven took the very jar of the repository (its checksums checked: the POM says fail).
        Path resolved = localRepository.resolve(GROUP.replace('.', '/')).resolve(ARTIFACT).resolve(Artefacts.version())
                .resolve(base + ".jar");
        assertArrayEquals(Files.readAllBytes(file(".jar")), Files.readAllBytes(resolved));

        String out = Artefacts.run(Artefacts.property("java"), "-Dcorvex.tarn.cacheDir=" + temp.resolve("cache"),
                "-cp", app + ":" + resolved, "com.example.consumer.Main", Artefacts.property("component"));
        assertEquals("answer 200 {\"results\":[[11,22,33]]}", out.strip());
    }
}
