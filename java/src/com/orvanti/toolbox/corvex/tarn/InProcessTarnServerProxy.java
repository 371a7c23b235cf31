package com.orvanti.toolbox.corvex.tarn;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.locks.Lock;

/**
 * An HTTP server running inside this JVM on loopback, backed by the native library.
 *
 * <p>Every public method may be called from any thread, and any mix of them from many threads at
 * once: start and stop (and their asynchronous forms) are serialised by the server, components and
 * listeners may be added and removed concurrently, and {@link #close()} waits for the calls already
 * running on other threads before it disposes of the server.
 *
 * <p>Listeners are called on the server's own threads, never on the thread that registered them.
 * The log listeners of one proxy are called on one thread and its request listeners on another
 * (both named {@code corvex-tarn-events}), one event at a time and, for each kind, in the order the
 * server reported the events; a listener of both kinds is still called by one thread at a time.
 * The completion listeners of {@link #startAsync(ServerEventListener)} and
 * {@link #stopAsync(ServerEventListener)} run on a third, {@code corvex-tarn-control}. The server never waits for a listener: a slow one holds up
 * only the events after it, and past the event queue's bound events are dropped and counted (a
 * request's start and done together). A listener that throws is reported once through
 * {@link System.Logger} (the logger named after this class) with its stack; it keeps hearing
 * events, and the other listeners hear every event.
 *
 * <p>Failures of the native side arrive as {@link TarnServerException}. Arguments a caller got
 * wrong are refused before any native code runs, with {@link NullPointerException} or
 * {@link IllegalArgumentException}. Calls after {@link #close()} throw {@link IllegalStateException}.
 *
 * <p>Close the proxy when done. A proxy that becomes unreachable without having been closed is
 * disposed of by a {@link Cleaner} and reported once as a warning naming where it was created;
 * until then it keeps its threads and, if started, keeps serving.
 */
public final class InProcessTarnServerProxy implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    // Every part of the proxy logs here, so that a listener's failure is reported under this name.
    static final System.Logger LOG = System.getLogger(InProcessTarnServerProxy.class.getName());
    /** Longest component name, in UTF-8 bytes; longer ones could not fit a request line. */
    private static final int MAX_NAME_BYTES = 255;

    private final ProxyPeer peer;
    private final ProxyCleanup cleanup;

    /**
     * Creates a server for the port; nothing is bound until it is started.
     * {@link #builder()} does the same and names the choices:
     * {@code InProcessTarnServerProxy.builder().port(8420).cors(true).build()}.
     *
     * @param port the TCP port on 127.0.0.1, from 0 to 65535; 0 picks a free one at each start
     * @param cors whether answers to loopback origins carry CORS headers
     * @throws IllegalArgumentException when the port is outside 0..65535
     * @throws TarnServerException when the native side cannot create the server
     */
    public InProcessTarnServerProxy(int port, boolean cors) throws TarnServerException {
        checkPort(port);
        long handle;
        try {
            handle = createProxy(port, cors);
        } catch (Exception e) {
            throw nativeFailure(e);
        }
        peer = new ProxyPeer(handle);
        cleanup = ProxyCleanup.register(this, peer);
    }

    /**
     * A builder of a proxy: port 0 (a free port at each start) and no CORS unless set.
     *
     * @return a new builder
     */
    public static Builder builder() {
        return new Builder();
    }

    /**
     * Names the choices of a new proxy. Not safe for use by several threads at once; each
     * {@link #build()} makes a proxy of its own.
     */
    public static final class Builder {
        private int port;
        private boolean cors;

        private Builder() {}

        /**
         * The TCP port on 127.0.0.1; 0, the default, picks a free one at each start.
         *
         * @param port from 0 to 65535
         * @return this builder
         * @throws IllegalArgumentException when the port is outside 0..65535
         */
        public Builder port(int port) {
            checkPort(port);
            this.port = port;
            return this;
        }

        /**
         * Whether answers to loopback origins carry CORS headers and their preflights are
         * answered; off by default.
         *
         * @param enabled true to switch CORS on
         * @return this builder
         */
        public Builder cors(boolean enabled) {
            this.cors = enabled;
            return this;
        }

        /**
         * Creates the proxy; nothing is bound until it is started.
         *
         * @return the new proxy
         * @throws TarnServerException when the native side cannot create the server
         */
        public InProcessTarnServerProxy build() throws TarnServerException {
            return new InProcessTarnServerProxy(port, cors);
        }
    }

    /**
     * Starts the server and returns once it listens, or failed to. A failure has the same
     * {@link TarnServerExceptionType} as the same failure of {@link #startAsync()}.
     *
     * @throws IllegalStateException when the server is already running or starting (its cause is a
     *     {@link TarnServerException} of kind {@link TarnServerExceptionType#logicError}, as
     *     {@link #startAsync()} reports it), or the proxy is closed
     * @throws TarnServerException when the server cannot start: a port that is taken or may not be
     *     listened on is {@link TarnServerExceptionType#systemError}
     */
    public void start() throws TarnServerException {
        Lock l = peer.enter();
        try {
            requireStopped(getProxyStatus(peer.handle), null);
            startProxy(peer.handle);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            // Another thread's start may have won the race after the check above.
            requireStopped(statusOrNull(), e);
            throw nativeFailure(e);
        } finally {
            l.unlock();
            Reference.reachabilityFence(this);
        }
    }

    /**
     * Stops the server and returns once it has stopped; does nothing when it is not running.
     *
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails to stop the server
     */
    public void stop() throws TarnServerException {
        invoke(h -> {
            stopProxy(h);
            return null;
        });
    }

    /**
     * Starts the server in the background. The listener hears the outcome once, on a server thread:
     * {@link TarnServerEvent#startSuccess} or {@link TarnServerEvent#startFailed} with the kind of
     * failure and its message.
     *
     * @param listener hears the outcome
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the start cannot even be requested
     */
    public void startAsync(ServerEventListener listener) throws TarnServerException {
        ServerEventListener relay = new ListenerDispatch.Completion(peer, Objects.requireNonNull(listener, "listener"));
        invoke(h -> {
            asyncStartProxy(h, relay);
            return null;
        });
    }

    /**
     * Stops the server in the background. The listener hears the outcome once, on a server thread:
     * {@link TarnServerEvent#stopSuccess} or {@link TarnServerEvent#stopFailed}.
     *
     * @param listener hears the outcome
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the stop cannot even be requested
     */
    public void stopAsync(ServerEventListener listener) throws TarnServerException {
        ServerEventListener relay = new ListenerDispatch.Completion(peer, Objects.requireNonNull(listener, "listener"));
        invoke(h -> {
            asyncStopProxy(h, relay);
            return null;
        });
    }

    /**
     * Starts the server in the background.
     *
     * <p>The future completes once the server listens, or completes exceptionally with a
     * {@link TarnServerException} that carries the kind of failure
     * ({@link TarnServerExceptionType#systemError} for a port that is taken) and its message.
     * Stages that depend on it run on the JDK's default asynchronous pool, not on a server thread,
     * so they may block or close the proxy.
     *
     * @return the outcome of the start
     * @throws IllegalStateException when the proxy is closed
     */
    public CompletableFuture<Void> startAsync() {
        CompletableFuture<Void> outcome = new CompletableFuture<>();
        try {
            startAsync(info -> settle(outcome, info));
        } catch (TarnServerException e) {
            outcome.completeExceptionally(e);
        }
        return outcome;
    }

    /**
     * Stops the server in the background; the future completes once it has stopped, or completes
     * exceptionally with a {@link TarnServerException}. Dependent stages run as for
     * {@link #startAsync()}.
     *
     * @return the outcome of the stop
     * @throws IllegalStateException when the proxy is closed
     */
    public CompletableFuture<Void> stopAsync() {
        CompletableFuture<Void> outcome = new CompletableFuture<>();
        try {
            stopAsync(info -> settle(outcome, info));
        } catch (TarnServerException e) {
            outcome.completeExceptionally(e);
        }
        return outcome;
    }

    private static void settle(CompletableFuture<Void> outcome, ServerEventInfo info) {
        // Off the server's thread: dependent stages run wherever the future is completed.
        CompletableFuture.runAsync(() -> {
            if (info.isSuccess()) {
                outcome.complete(null);
            } else {
                outcome.completeExceptionally(new TarnServerException(info.getExceptionType(), info.getMessage()));
            }
        });
    }

    /**
     * The port the server listens on; 0 before it has first started.
     *
     * @return the bound HTTP port
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails
     */
    public int getHttpPort() throws TarnServerException {
        return invoke(InProcessTarnServerProxy::getHttpPortProxy);
    }

    /**
     * The server's current state.
     *
     * @return the status
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails
     */
    public TarnServerStatus getStatus() throws TarnServerException {
        return invoke(InProcessTarnServerProxy::getProxyStatus);
    }

    /**
     * The port the server listens on, as {@link #getHttpPort()} without a checked exception: the
     * read cannot fail on the native side.
     *
     * @return the bound HTTP port; 0 before the server has first started
     * @throws IllegalStateException when the proxy is closed
     */
    public int port() {
        return read(InProcessTarnServerProxy::getHttpPortProxy);
    }

    /**
     * The server's current state, as {@link #getStatus()} without a checked exception: the read
     * cannot fail on the native side.
     *
     * @return the status
     * @throws IllegalStateException when the proxy is closed
     */
    public TarnServerStatus status() {
        return read(InProcessTarnServerProxy::getProxyStatus);
    }

    /**
     * The address of the running server: {@code http://127.0.0.1:PORT/}. Its functions are at
     * {@code uri().resolve("component/function")}.
     *
     * @return the server's URI
     * @throws IllegalStateException when the server is not running, or the proxy is closed
     */
    public URI uri() {
        TarnServerStatus status = status();
        if (status != TarnServerStatus.running) {
            throw new IllegalStateException("the server is not running (" + status + "), so it has no address");
        }
        return URI.create("http://127.0.0.1:" + port() + "/");
    }

    // A read the native side answers from the server's own state. Should it fail all the same,
    // the failure is no state the caller could act on, so it is not a checked one.
    private <T> T read(NativeCall<T> call) {
        try {
            return invoke(call);
        } catch (TarnServerException e) {
            throw new IllegalStateException("cannot read the server's state: " + e.getMessage(), e);
        }
    }

    /**
     * Deploys a component under a name; its public functions are then served at
     * {@code POST /name/function}. Works whether or not the server is running.
     *
     * @param name the component's name: 1 to 255 letters, digits, '_', '-' or '.', not "." or ".."
     * @param definition where the component's functions live and which are public
     * @throws NullPointerException when the name or the definition is null
     * @throws IllegalArgumentException when the name is not one the server can serve
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the server refuses the component (a name already deployed,
     *     a working directory that does not exist, a function that is not found, ...)
     */
    public void addComponent(String name, TarnComponentDefinition definition) throws TarnServerException {
        checkName(name);
        Objects.requireNonNull(definition, "definition");
        invoke(h -> {
            addComponentProxy(h, name, definition);
            return null;
        });
    }

    /**
     * Withdraws every component deployed through this proxy. Calls already running finish.
     *
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails
     */
    public void removeComponents() throws TarnServerException {
        invoke(h -> {
            removeComponentsProxy(h);
            return null;
        });
    }

    /**
     * Adds a log listener; it hears every log event from now on, on the log events' delivery
     * thread {@code corvex-tarn-events}, in order.
     * Adding one object twice makes it hear each event twice.
     *
     * @param listener the listener
     * @return a handle whose {@link ListenerRegistration#close()} removes just this registration
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side cannot subscribe
     */
    public ListenerRegistration addLogEventListener(LogEventListener listener) throws TarnServerException {
        return peer.logs.add(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes every registration of one log listener. An event being delivered at that moment may
     * still reach it; none that starts later does.
     *
     * @param listener the listener, as it was added
     * @return whether it was registered
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     */
    public boolean removeLogEventListener(LogEventListener listener) {
        return peer.logs.remove(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes every log listener.
     *
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails
     */
    public void removeLogEventListeners() throws TarnServerException {
        peer.logs.removeAll();
    }

    /**
     * Adds a request listener; it hears the start and the end of every request from now on, on the
     * request events' delivery thread {@code corvex-tarn-events}, in order. Adding one object twice makes it hear
     * each event twice.
     *
     * @param listener the listener; {@link RequestInfoListener#of} builds one from lambdas, and
     *     {@link RequestInfoListener#onCompleted} one that hears each completed request once
     * @return a handle whose {@link ListenerRegistration#close()} removes just this registration
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side cannot subscribe
     */
    public ListenerRegistration addRequestEventListener(RequestInfoListener listener) throws TarnServerException {
        return peer.requests.add(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes every registration of one request listener, as
     * {@link #removeLogEventListener(LogEventListener)} does for log listeners.
     *
     * @param listener the listener, as it was added
     * @return whether it was registered
     * @throws NullPointerException when the listener is null
     * @throws IllegalStateException when the proxy is closed
     */
    public boolean removeRequestEventListener(RequestInfoListener listener) {
        return peer.requests.remove(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes every request listener.
     *
     * @throws IllegalStateException when the proxy is closed
     * @throws TarnServerException when the native side fails
     */
    public void removeRequestEventListeners() throws TarnServerException {
        peer.requests.removeAll();
    }

    /**
     * Destroys the server (stopping it if it runs) and releases every listener; a second call does
     * nothing.
     *
     * <p>From the moment it begins, new calls on this proxy are refused with
     * {@link IllegalStateException}. It waits for the calls already running on other threads, then
     * for the server's threads to end: of the listeners, only a call running at that moment is
     * waited for, and events still queued are dropped.
     *
     * @throws IllegalStateException when called from one of this proxy's listeners, whose thread
     *     closing would wait for, or from inside one of its calls (a component definition's getter)
     */
    @Override
    public void close() {
        if (peer.inListener.get()) {
            throw new IllegalStateException("a proxy cannot be closed from one of its own listeners");
        }
        if (peer.lock.getReadHoldCount() > 0) {
            // A component definition's getter, say: the call it runs in would never end.
            throw new IllegalStateException("a proxy cannot be closed from inside one of its own calls");
        }
        cleanup.closeByOwner();
    }

    /**
     * Whether the proxy is closed or being closed.
     *
     * @return true once {@link #close()} has begun
     */
    public boolean isClosed() {
        Lock l = peer.lock.readLock();
        if (!l.tryLock()) {
            return true;
        }
        try {
            return peer.handle == 0;
        } finally {
            l.unlock();
        }
    }

    @FunctionalInterface
    private interface NativeCall<T> {
        T call(long handle) throws Exception;
    }

    // Runs one native call under the read lock. The fence keeps this proxy reachable until the call
    // has returned: otherwise the Cleaner could dispose of the native proxy under it.
    private <T> T invoke(NativeCall<T> call) throws TarnServerException {
        Lock l = peer.enter();
        try {
            return call.call(peer.handle);
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw nativeFailure(e);
        } finally {
            l.unlock();
            Reference.reachabilityFence(this);
        }
    }

    private TarnServerStatus statusOrNull() {
        try {
            return getProxyStatus(peer.handle);
        } catch (Exception e) {
            return null;
        }
    }

    // A start of a running server is a state error for the caller; its cause carries the kind the
    // asynchronous start reports for it, whether the server or the check here refused it.
    private static void requireStopped(TarnServerStatus status, Exception refused) {
        if (status == TarnServerStatus.running || status == TarnServerStatus.starting) {
            String message = "the server is already running";
            throw new IllegalStateException(message, refused != null
                    ? nativeFailure(refused)
                    : new TarnServerException(Failures.kindOf(message, TarnServerExceptionType.logicError), message));
        }
    }

    private static TarnServerException nativeFailure(Exception e) {
        return Failures.fromNative(e);
    }

    private static void checkPort(int port) {
        if (port < 0 || port > 65535) {
            throw new IllegalArgumentException("port " + port + " is outside 0..65535");
        }
    }

    private static void checkName(String name) {
        Objects.requireNonNull(name, "name");
        if (name.isEmpty() || name.equals(".") || name.equals("..")) {
            throw new IllegalArgumentException("a component name cannot be \"" + name + "\"");
        }
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            boolean ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || c == '_' || c == '-' || c == '.';
            if (!ok) {
                throw new IllegalArgumentException("component name \"" + name
                        + "\" is not a single URL path segment of letters, digits, '_', '-' and '.'");
            }
        }
        if (name.getBytes(StandardCharsets.UTF_8).length > MAX_NAME_BYTES) {
            throw new IllegalArgumentException("a component name is at most " + MAX_NAME_BYTES + " bytes, not "
                    + name.length());
        }
    }

    // The native methods, bound by name to this class; the peer and its listener lists call them
    // too.
    static native long createProxy(int port, boolean cors) throws Exception;

    static native void disposeProxy(long handle);

    static native void startProxy(long handle) throws Exception;

    static native void stopProxy(long handle) throws Exception;

    static native int getHttpPortProxy(long handle) throws Exception;

    static native TarnServerStatus getProxyStatus(long handle) throws Exception;

    static native void asyncStartProxy(long handle, ServerEventListener listener) throws Exception;

    static native void asyncStopProxy(long handle, ServerEventListener listener) throws Exception;

    static native void addComponentProxy(long handle, String name, TarnComponentDefinition definition)
            throws Exception;

    static native void removeComponentsProxy(long handle) throws Exception;

    static native void registerInfoEventListenerProxy(long handle, LogEventListener listener)
            throws Exception;

    static native void unregisterInfoEventListenersProxy(long handle) throws Exception;

    static native void registerRequestEventListenerProxy(long handle, RequestInfoListener listener)
            throws Exception;

    static native void unregisterRequestEventListenersProxy(long handle) throws Exception;
}
