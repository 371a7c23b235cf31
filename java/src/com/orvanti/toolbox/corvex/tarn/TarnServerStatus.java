package com.orvanti.toolbox.corvex.tarn;

/** The state of an in-process server. */
public enum TarnServerStatus {
    /** Not listening; it can be started. */
    notRunning,
    /** A start is under way. */
    starting,
    /** Listening and serving. */
    running,
    /** A stop is under way. */
    stopping
}
