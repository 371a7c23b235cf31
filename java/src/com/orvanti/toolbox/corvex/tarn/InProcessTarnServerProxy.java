package com.orvanti.toolbox.corvex.tarn;

import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * An HTTP server running inside this JVM on loopback, backed by the native library.
 *
 * <p>Failures of the native side arrive as {@link Exception} with the native message. Listeners are
 * called on the server's own threads. Close the proxy when done; calls after {@link #close()} throw
 * {@link IllegalStateException}.
 */
public final class InProcessTarnServerProxy implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    // Calls share the read lock; close takes the write lock, so the handle is never disposed of
    // under a running call. Calls only try the lock: one that comes in while close runs (a
    // listener calling back during disposal, say) fails instead of deadlocking.
    private final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
    private long handle;
    // Set while one of this proxy's listeners runs: closing then would wait for
    // the very thread it runs on.
    private final ThreadLocal<Boolean> inListener = ThreadLocal.withInitial(() -> Boolean.FALSE);

    /** Creates a server for the port (0 picks a free one at start); nothing is bound yet. */
    public InProcessTarnServerProxy(int port, boolean cors) throws Exception {
        handle = createProxy(port, cors);
    }

    public void start() throws Exception {
        Lock l = enter();
        try {
            startProxy(handle);
        } finally {
            l.unlock();
        }
    }

    public void stop() throws Exception {
        Lock l = enter();
        try {
            stopProxy(handle);
        } finally {
            l.unlock();
        }
    }

    /** Starts the server in the background; the listener hears the outcome once. */
    public void startAsync(ServerEventListener listener) throws Exception {
        Lock l = enter();
        try {
            asyncStartProxy(handle, listener == null ? null : new ServerEventRelay(listener));
        } finally {
            l.unlock();
        }
    }

    /** Stops the server in the background; the listener hears the outcome once. */
    public void stopAsync(ServerEventListener listener) throws Exception {
        Lock l = enter();
        try {
            asyncStopProxy(handle, listener == null ? null : new ServerEventRelay(listener));
        } finally {
            l.unlock();
        }
    }

    /** The bound HTTP port, once the server has been started. */
    public int getHttpPort() throws Exception {
        Lock l = enter();
        try {
            return getHttpPortProxy(handle);
        } finally {
            l.unlock();
        }
    }

    public TarnServerStatus getStatus() throws Exception {
        Lock l = enter();
        try {
            return getProxyStatus(handle);
        } finally {
            l.unlock();
        }
    }

    /** Deploys a component under a name; its public functions are then served at POST /name/function. */
    public void addComponent(String name, TarnComponentDefinition definition) throws Exception {
        Lock l = enter();
        try {
            addComponentProxy(handle, name, definition);
        } finally {
            l.unlock();
        }
    }

    /** Withdraws every component deployed through this proxy. */
    public void removeComponents() throws Exception {
        Lock l = enter();
        try {
            removeComponentsProxy(handle);
        } finally {
            l.unlock();
        }
    }

    public void addLogEventListener(LogEventListener listener) throws Exception {
        Lock l = enter();
        try {
            registerInfoEventListenerProxy(handle, listener == null ? null : new LogEventRelay(listener));
        } finally {
            l.unlock();
        }
    }

    /** Removes every log listener. */
    public void removeLogEventListeners() throws Exception {
        Lock l = enter();
        try {
            unregisterInfoEventListenersProxy(handle);
        } finally {
            l.unlock();
        }
    }

    public void addRequestEventListener(RequestInfoListener listener) throws Exception {
        Lock l = enter();
        try {
            registerRequestEventListenerProxy(handle, listener == null ? null : new RequestInfoRelay(listener));
        } finally {
            l.unlock();
        }
    }

    /** Removes every request listener. */
    public void removeRequestEventListeners() throws Exception {
        Lock l = enter();
        try {
            unregisterRequestEventListenersProxy(handle);
        } finally {
            l.unlock();
        }
    }

    /**
     * Destroys the server (stopping it if it runs) and releases every listener; a second call does nothing.
     *
     * @throws IllegalStateException when called from one of this proxy's listeners
     */
    @Override
    public void close() {
        if (inListener.get()) {
            throw new IllegalStateException("a proxy cannot be closed from one of its own listeners");
        }
        Lock l = lock.writeLock();
        l.lock();
        try {
            long h = handle;
            handle = 0;
            disposeProxy(h);
        } finally {
            l.unlock();
        }
    }

    public boolean isClosed() {
        Lock l = lock.readLock();
        if (!l.tryLock()) {
            return true;
        }
        try {
            return handle == 0;
        } finally {
            l.unlock();
        }
    }

    private void asListener(Runnable call) {
        inListener.set(Boolean.TRUE);
        try {
            call.run();
        } finally {
            inListener.set(Boolean.FALSE);
        }
    }

    private final class ServerEventRelay implements ServerEventListener {
        private final ServerEventListener target;

        ServerEventRelay(ServerEventListener target) {
            this.target = target;
        }

        @Override
        public void serverEvent(ServerEventInfo info) {
            asListener(() -> target.serverEvent(info));
        }
    }

    private final class LogEventRelay implements LogEventListener {
        private final LogEventListener target;

        LogEventRelay(LogEventListener target) {
            this.target = target;
        }

        @Override
        public void logInfoEvent(LogEventInfo info) {
            asListener(() -> target.logInfoEvent(info));
        }
    }

    private final class RequestInfoRelay implements RequestInfoListener {
        private final RequestInfoListener target;

        RequestInfoRelay(RequestInfoListener target) {
            this.target = target;
        }

        @Override
        public void requestStartEvent(RequestEventStartInfo info) {
            asListener(() -> target.requestStartEvent(info));
        }

        @Override
        public void requestDoneEvent(RequestEventDoneInfo info) {
            asListener(() -> target.requestDoneEvent(info));
        }
    }

    private Lock enter() {
        Lock l = lock.readLock();
        if (!l.tryLock()) {
            throw new IllegalStateException("the proxy is being closed");
        }
        if (handle == 0) {
            l.unlock();
            throw new IllegalStateException("the proxy is closed");
        }
        return l;
    }

    private static native long createProxy(int port, boolean cors) throws Exception;

    private static native void disposeProxy(long handle);

    private static native void startProxy(long handle) throws Exception;

    private static native void stopProxy(long handle) throws Exception;

    private static native int getHttpPortProxy(long handle) throws Exception;

    private static native TarnServerStatus getProxyStatus(long handle) throws Exception;

    private static native void asyncStartProxy(long handle, ServerEventListener listener) throws Exception;

    private static native void asyncStopProxy(long handle, ServerEventListener listener) throws Exception;

    private static native void addComponentProxy(long handle, String name, TarnComponentDefinition definition)
            throws Exception;

    private static native void removeComponentsProxy(long handle) throws Exception;

    private static native void registerInfoEventListenerProxy(long handle, LogEventListener listener)
            throws Exception;

    private static native void unregisterInfoEventListenersProxy(long handle) throws Exception;

    private static native void registerRequestEventListenerProxy(long handle, RequestInfoListener listener)
            throws Exception;

    private static native void unregisterRequestEventListenersProxy(long handle) throws Exception;
}
