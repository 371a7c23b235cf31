package com.orvanti.toolbox.corvex.tarn;

import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * The native proxy behind one {@link InProcessTarnServerProxy}: its handle, the lock that keeps the
 * handle alive under running calls, and the proxy's two listener lists. It must not refer to the
 * proxy, or the proxy would never become unreachable; for the same reason nothing the native side
 * keeps (the dispatchers of {@link ListenerDispatch}) refers to the proxy either.
 */
final class ProxyPeer {
    // Calls share the read lock; disposal takes the write lock, so the handle is never disposed
    // of under a running call. Calls only try the lock: one that comes in while close runs (a
    // listener calling back during disposal, say) fails instead of deadlocking.
    final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
    long handle;
    // Set while one of this proxy's listeners runs: closing then would wait for the very thread
    // it runs on.
    final ThreadLocal<Boolean> inListener = ThreadLocal.withInitial(() -> Boolean.FALSE);
    final ListenerList<LogEventListener> logs;
    final ListenerList<RequestInfoListener> requests;
    // Log and request events are delivered on two threads. A listener that is both kinds may be
    // in both lists; its calls take turns on this, so that it is called by one thread at a time.
    final Object bothKindsTurn = new Object();

    ProxyPeer(long handle) {
        this.handle = handle;
        logs = new ListenerList<>(this, "log", new ListenerDispatch.Log(this),
                InProcessTarnServerProxy::registerInfoEventListenerProxy,
                InProcessTarnServerProxy::unregisterInfoEventListenersProxy);
        requests = new ListenerList<>(this, "request", new ListenerDispatch.Request(this),
                InProcessTarnServerProxy::registerRequestEventListenerProxy,
                InProcessTarnServerProxy::unregisterRequestEventListenersProxy);
    }

    Lock enter() {
        Lock l = lock.readLock();
        // Only close() ever queues on the lock. Calls that come after it are refused, so that a
        // stream of calls cannot keep it waiting; a call made inside a running one goes on.
        if (lock.hasQueuedThreads() && lock.getReadHoldCount() == 0 || !l.tryLock()) {
            throw new IllegalStateException("the proxy is being closed");
        }
        if (handle == 0) {
            l.unlock();
            throw new IllegalStateException("the proxy is closed");
        }
        return l;
    }

    /** Disposes of the native proxy and lets go of every listener; under the write lock. */
    void dispose() {
        long h = handle;
        handle = 0;
        InProcessTarnServerProxy.disposeProxy(h);
        logs.drop();
        requests.drop();
    }

    void asListener(Runnable call) {
        boolean outer = inListener.get();
        inListener.set(Boolean.TRUE);
        try {
            call.run();
        } finally {
            if (!outer) {
                inListener.remove();
            }
        }
    }
}
