package com.orvanti.toolbox.corvex.tarn;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Loads libcorvex_tarn_jni once, from the first place that works:
 * <ol>
 * <li>the file named by the {@code corvex.tarn.library} property, when it is set (then nothing else is
 *     tried);</li>
 * <li>the copy this jar carries at {@code bin/<os>-<arch>/libcorvex_tarn_jni.so}, extracted into a private
 *     cache directory ({@code corvex.tarn.cacheDir}, else {@code $XDG_CACHE_HOME/corvex_tarn}, else
 *     {@code ~/.cache/corvex_tarn}) under the hash of its content, and reused from there by later runs and
 *     by other JVMs running at the same time;</li>
 * <li>{@code corvex_tarn_jni} on {@code java.library.path}.</li>
 * </ol>
 * When none works, the {@link UnsatisfiedLinkError} names every place tried and why it failed.
 */
final class NativeLibrary {
    /** An absolute path to the library; when set, it is the only place tried. */
    static final String PATH_PROPERTY = "corvex.tarn.library";
    /** The directory the jar's copy is extracted into, in place of the user's cache directory. */
    static final String CACHE_PROPERTY = "corvex.tarn.cacheDir";

    private static final String NAME = "corvex_tarn_jni";
    private static final String FILE_NAME = System.mapLibraryName(NAME);

    private static final Set<PosixFilePermission> PRIVATE_DIRECTORY = PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> PRIVATE_FILE_WRITING = PosixFilePermissions.fromString("rw-------");
    // Read-only once in place: a library some JVM has mapped must never be rewritten in place.
    private static final Set<PosixFilePermission> PRIVATE_FILE = PosixFilePermissions.fromString("r-x------");

    private static boolean loaded;

    private NativeLibrary() {}

    /**
     * Loads the library unless this class has loaded it already.
     *
     * @throws UnsatisfiedLinkError if no place holds a library that loads
     */
    static synchronized void load() {
        if (loaded) {
            return;
        }
        String path = System.getProperty(PATH_PROPERTY);
        if (path != null && !path.isEmpty()) {
            // An explicit choice that fails is reported, never silently replaced by another copy.
            String file = new File(path).getAbsolutePath();
            try {
                System.load(file);
            } catch (UnsatisfiedLinkError e) {
                throw failure(List.of(new Attempt("the file " + file + " (from -D" + PATH_PROPERTY + ")", e)), false);
            }
            loaded = true;
            return;
        }

        List<Attempt> attempts = new ArrayList<>();
        String entry = jarEntry();
        try {
            Path extracted = extract(entry);
            try {
                System.load(extracted.toString());
                loaded = true;
                return;
            } catch (UnsatisfiedLinkError e) {
                attempts.add(new Attempt("the jar's copy " + entry + ", extracted to " + extracted, e));
            }
        } catch (IOException | RuntimeException e) {
            attempts.add(new Attempt("the jar's copy " + entry, e));
        }

        try {
            System.loadLibrary(NAME);
            loaded = true;
            return;
        } catch (UnsatisfiedLinkError e) {
            attempts.add(new Attempt(NAME + " on java.library.path", e));
        }
        throw failure(attempts, true);
    }

    /**
     * Where the jar carries the library for this JVM's system and processor, named as the build names them.
     *
     * @return the path of the library inside the jar, such as {@code bin/linux-x86_64/libcorvex_tarn_jni.so}
     */
    static String jarEntry() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replace(' ', '_');
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64":
                arch = "x86_64";
                break;
            case "arm64":
                arch = "aarch64";
                break;
            default:
                break;
        }
        return "bin/" + os + "-" + arch + "/" + FILE_NAME;
    }

    private static Path extract(String entry) throws IOException {
        byte[] library;
        try (InputStream in = NativeLibrary.class.getResourceAsStream("/" + entry)) {
            if (in == null) {
                throw new IOException("not in " + codeSource());
            }
            library = in.readAllBytes();
        }
        Path cache = cacheDirectory();
        Path directory = cache.resolve(sha256(library));
        Path file = directory.resolve(FILE_NAME);
        try {
            try {
                Files.createDirectories(cache, PosixFilePermissions.asFileAttribute(PRIVATE_DIRECTORY));
            } catch (FileAlreadyExistsException e) {
                throw new IOException(e.getFile() + " is not a directory", e);
            }
            requirePrivate(cache, true);
            try {
                Files.createDirectory(directory, PosixFilePermissions.asFileAttribute(PRIVATE_DIRECTORY));
            } catch (FileAlreadyExistsException e) {
                // made by an earlier run or by a JVM running beside this one
            }
            requirePrivate(directory, false);
            if (holds(file, library)) {
                return file;
            }
            install(directory, file, library);
            return file;
        } catch (IOException e) {
            throw new IOException("cannot extract it into " + directory + ": " + describe(e), e);
        }
    }

    private static Path cacheDirectory() throws IOException {
        try {
            String configured = System.getProperty(CACHE_PROPERTY);
            if (configured != null && !configured.isEmpty()) {
                return Path.of(configured).toAbsolutePath();
            }
            String xdg = System.getenv("XDG_CACHE_HOME");
            // The XDG rules ignore a relative value.
            if (xdg != null && !xdg.isEmpty() && Path.of(xdg).isAbsolute()) {
                return Path.of(xdg, "corvex_tarn");
            }
            return Path.of(System.getProperty("user.home"), ".cache", "corvex_tarn");
        } catch (InvalidPathException e) {
            throw new IOException("no usable cache directory: " + e.getMessage(), e);
        }
    }

    // Refuses a directory that is not ours alone to write into (the entry itself when links are not followed).
    private static void requirePrivate(Path path, boolean followLinks) throws IOException {
        LinkOption[] options = followLinks ? new LinkOption[0] : new LinkOption[] {LinkOption.NOFOLLOW_LINKS};
        PosixFileAttributes attributes = Files.readAttributes(path, PosixFileAttributes.class, options);
        if (!attributes.isDirectory()) {
            throw new IOException(path + " is not a directory");
        }
        String user = System.getProperty("user.name");
        if (!attributes.owner().getName().equals(user)) {
            throw new IOException(path + " belongs to " + attributes.owner().getName() + ", not to " + user);
        }
        Set<PosixFilePermission> permissions = attributes.permissions();
        if (permissions.contains(PosixFilePermission.GROUP_WRITE) || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
            throw new IOException(path + " is writable by others ("
                    + PosixFilePermissions.toString(permissions) + ")");
        }
    }

    // Whether the file is already the library, in place and ours.
    private static boolean holds(Path file, byte[] library) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            return false;
        }
        PosixFileAttributes attributes = Files.readAttributes(file, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        Set<PosixFilePermission> permissions = attributes.permissions();
        return attributes.size() == library.length
                && attributes.owner().getName().equals(System.getProperty("user.name"))
                && !permissions.contains(PosixFilePermission.GROUP_WRITE)
                && !permissions.contains(PosixFilePermission.OTHERS_WRITE)
                && Arrays.equals(Files.readAllBytes(file), library);
    }

    // Writes the library under a temporary name and puts it in place whole, so no JVM sees a partial
    // file. A copy another JVM put there meanwhile is kept, so that no JVM's mapped file is replaced
    // under it; only a damaged one is.
    private static void install(Path directory, Path file, byte[] library) throws IOException {
        FileAttribute<Set<PosixFilePermission>> writing = PosixFilePermissions.asFileAttribute(PRIVATE_FILE_WRITING);
        Path temporary = Files.createTempFile(directory, "." + FILE_NAME + ".", ".tmp", writing);
        try {
            Files.write(temporary, library);
            Files.setPosixFilePermissions(temporary, PRIVATE_FILE);
            try {
                // Unlike a rename, a link never replaces what is there.
                Files.createLink(file, temporary);
                return;
            } catch (FileAlreadyExistsException e) {
                if (holds(file, library)) {
                    return;
                }
            } catch (IOException | UnsupportedOperationException e) {
                // no hard links on this file system: rename instead
            }
            Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE);
        } catch (AtomicMoveNotSupportedException e) {
            throw new IOException("cannot rename " + temporary + " to " + file + " atomically", e);
        } finally {
            Files.deleteIfExists(temporary);
        }
    }

    private static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("this JVM has no SHA-256", e);
        }
    }

    private static String codeSource() {
        try {
            URL location = NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation();
            return location != null ? location.toString() : "the jar";
        } catch (RuntimeException e) {
            return "the jar";
        }
    }

    private static String describe(IOException e) {
        // The file-system exceptions say which file but not what went wrong unless asked.
        String message = e.getMessage();
        String kind = e.getClass().getSimpleName();
        return message == null ? kind : kind.equals("IOException") ? message : kind + ": " + message;
    }

    private static UnsatisfiedLinkError failure(List<Attempt> attempts, boolean hint) {
        StringBuilder text = new StringBuilder("cannot load the corvex tarn library ").append(FILE_NAME).append("; tried:");
        for (int i = 0; i < attempts.size(); i++) {
            Attempt a = attempts.get(i);
            text.append("\n  ").append(i + 1).append(". ").append(a.place()).append(": ").append(a.reason());
        }
        if (hint) {
            text.append("\nSet -D").append(PATH_PROPERTY).append("=/abs/path/").append(FILE_NAME)
                    .append(" to name the file.");
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(text.toString());
        for (Attempt a : attempts) {
            error.addSuppressed(a.cause());
        }
        return error;
    }

    private record Attempt(String place, Throwable cause) {
        String reason() {
            return cause.getMessage() != null ? cause.getMessage() : cause.toString();
        }
    }
}
