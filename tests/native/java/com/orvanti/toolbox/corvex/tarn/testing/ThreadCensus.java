package com.orvanti.toolbox.corvex.tarn.testing;

/** Counts the JVM's live threads by name. */
public final class ThreadCensus {
    private ThreadCensus() {}

    /** Live threads whose name starts with the prefix; daemons only if asked. */
    public static int count(String prefix, boolean daemonsOnly) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.isAlive() && t.getName().startsWith(prefix) && (!daemonsOnly || t.isDaemon())) {
                n++;
            }
        }
        return n;
    }
}
