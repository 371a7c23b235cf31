package com.orvanti.toolbox.corvex.tarn.testing;

/** Runs test code of the native test binary from inside a Java callback; bound with RegisterNatives. */
public final class NativeHook {
    private NativeHook() {}

    public static native void run(long token);
}
