package com.orvanti.toolbox.corvex.tarn;

/** The state of an in-process server. */
public enum TarnServerStatus {
    notRunning, starting, running, stopping
}
