package com.orvanti.toolbox.corvex.tarn;

/** Hears the outcome of one asynchronous start or stop, on a server thread. */
@FunctionalInterface
public interface ServerEventListener {
    void serverEvent(ServerEventInfo info);
}
