package com.orvanti.toolbox.corvex.tarn;

/**
 * One registration of a listener with an {@link InProcessTarnServerProxy}. Closing it removes just
 * this registration; the proxy's other listeners go on hearing every event.
 */
public interface ListenerRegistration extends AutoCloseable {
    /**
     * Removes this registration. An event being delivered at that moment may still reach the
     * listener; none that starts later does. Does nothing when the registration was already removed
     * or the proxy is closed. May be called from any thread, a listener's included.
     */
    @Override
    void close();
}
