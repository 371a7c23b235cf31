package com.orvanti.toolbox.corvex.tarn;

/** Hears every log event of a server, on the server's threads. */
@FunctionalInterface
public interface LogEventListener {
    void logInfoEvent(LogEventInfo info);
}
