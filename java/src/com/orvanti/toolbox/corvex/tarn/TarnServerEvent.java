package com.orvanti.toolbox.corvex.tarn;

/** Outcome of an asynchronous start or stop. */
public enum TarnServerEvent {
    /** The server was started and listens. */
    startSuccess,
    /** The server could not be started. */
    startFailed,
    /** The server was stopped. */
    stopSuccess,
    /** The server could not be stopped. */
    stopFailed
}
