package com.orvanti.toolbox.corvex.tarn;

/** Outcome of an asynchronous start or stop. */
public enum TarnServerEvent {
    startSuccess, startFailed, stopSuccess, stopFailed
}
