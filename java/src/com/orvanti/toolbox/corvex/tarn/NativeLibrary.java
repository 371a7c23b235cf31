package com.orvanti.toolbox.corvex.tarn;

import java.io.File;

/** Loads libcorvex_tarn_jni once, from the path in a system property or from java.library.path. */
final class NativeLibrary {
    /** An absolute path to the library; when unset, "corvex_tarn_jni" is looked up on java.library.path. */
    static final String PATH_PROPERTY = "corvex.tarn.library";

    private static boolean loaded;

    private NativeLibrary() {}

    static synchronized void load() {
        if (loaded) {
            return;
        }
        String path = System.getProperty(PATH_PROPERTY);
        try {
            if (path != null && !path.isEmpty()) {
                System.load(new File(path).getAbsolutePath());
            } else {
                System.loadLibrary("corvex_tarn_jni");
            }
        } catch (UnsatisfiedLinkError e) {
            String tried = path != null && !path.isEmpty()
                    ? "the file " + new File(path).getAbsolutePath() + " (from -D" + PATH_PROPERTY + ")"
                    : System.mapLibraryName("corvex_tarn_jni") + " on java.library.path="
                            + System.getProperty("java.library.path") + " (or set -D" + PATH_PROPERTY + "=/abs/path)";
            UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot load the corvex tarn library from " + tried
                    + ": " + e.getMessage());
            error.initCause(e);
            throw error;
        }
        loaded = true;
    }
}
