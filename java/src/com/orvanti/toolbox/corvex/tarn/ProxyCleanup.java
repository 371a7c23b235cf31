package com.orvanti.toolbox.corvex.tarn;

import java.lang.ref.Cleaner;
import java.util.concurrent.locks.Lock;

/**
 * What the {@link Cleaner} keeps for one {@link InProcessTarnServerProxy}: its peer and where it was
 * created. It runs once, from {@link #closeByOwner()} or from the Cleaner once the proxy is
 * unreachable; only the second is reported, as a warning naming the creator. Like the peer, it must
 * not refer to the proxy.
 */
final class ProxyCleanup implements Runnable {
    private static final Cleaner CLEANER = Cleaner.create();

    private final ProxyPeer peer;
    private final String createdAt;
    private boolean closedByOwner; // under the peer's write lock
    private Cleaner.Cleanable cleanable;

    private ProxyCleanup(ProxyPeer peer, String createdAt) {
        this.peer = peer;
        this.createdAt = createdAt;
    }

    /** Registers the proxy with the Cleaner; called from its constructor, which names the creator. */
    static ProxyCleanup register(InProcessTarnServerProxy proxy, ProxyPeer peer) {
        ProxyCleanup cleanup = new ProxyCleanup(peer, creator());
        cleanup.cleanable = CLEANER.register(proxy, cleanup);
        return cleanup;
    }

    /** Disposes of the peer now, as its owner's close() asks: no warning. */
    void closeByOwner() {
        Lock w = peer.lock.writeLock();
        w.lock();
        try {
            closedByOwner = true;
            cleanable.clean();
        } finally {
            w.unlock();
        }
    }

    @Override
    public void run() {
        Lock w = peer.lock.writeLock();
        w.lock();
        try {
            peer.dispose();
        } finally {
            w.unlock();
        }
        if (!closedByOwner) {
            InProcessTarnServerProxy.LOG.log(System.Logger.Level.WARNING,
                    "an InProcessTarnServerProxy created at {0} was never closed; it has been disposed of"
                            + " after it became unreachable", createdAt);
        }
    }

    // The first frame outside the proxy, its builder and this class: where the application created
    // the proxy.
    private static String creator() {
        String self = InProcessTarnServerProxy.class.getName();
        String mine = ProxyCleanup.class.getName();
        return StackWalker.getInstance().walk(frames -> frames
                .filter(f -> !f.getClassName().equals(self) && !f.getClassName().startsWith(self + "$")
                        && !f.getClassName().equals(mine))
                .findFirst()
                .map(f -> f.toStackTraceElement().toString())
                .orElse("an unknown place"));
    }
}
