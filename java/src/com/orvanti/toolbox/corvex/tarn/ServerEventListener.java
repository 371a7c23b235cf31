package com.orvanti.toolbox.corvex.tarn;

/** Hears the outcome of one asynchronous start or stop, once, on a server thread. */
@FunctionalInterface
public interface ServerEventListener {
    /**
     * The start or stop is over.
     *
     * @param info its outcome
     */
    void serverEvent(ServerEventInfo info);
}
