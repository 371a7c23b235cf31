package com.orvanti.toolbox.corvex.tarn.testing;

/** Runs test code of the native test binary from inside a Java callback; run(long) is bound with RegisterNatives. */
public final class NativeHook implements Runnable {
    private final long token;

    public NativeHook(long token) {
        this.token = token;
    }

    @Override
    public void run() {
        run(token);
    }

    private static native void run(long token);
}
