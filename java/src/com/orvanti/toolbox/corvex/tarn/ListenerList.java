package com.orvanti.toolbox.corvex.tarn;

import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.locks.Lock;
import java.util.function.BiConsumer;
import java.util.function.Consumer;
import java.util.function.UnaryOperator;

/**
 * The listeners of one kind of one proxy, and the fan-out of an event to them. The native side
 * holds a single dispatcher per kind, subscribed while the list is not empty, so that removing one
 * listener never makes the others miss an event.
 */
final class ListenerList<L> {
    @FunctionalInterface
    interface Register<D> {
        void register(long handle, D dispatch) throws Exception;
    }

    @FunctionalInterface
    interface Unregister {
        void unregister(long handle) throws Exception;
    }

    private final ProxyPeer peer;
    private final String kind;
    private final Object dispatch;
    private final Register<Object> register;
    private final Unregister unregister;
    final CopyOnWriteArrayList<Entry<L>> entries = new CopyOnWriteArrayList<>();
    private boolean subscribed; // guarded by this

    @SuppressWarnings("unchecked")
    <D> ListenerList(ProxyPeer peer, String kind, D dispatch, Register<D> register, Unregister unregister) {
        this.peer = peer;
        this.kind = kind;
        this.dispatch = dispatch;
        this.register = (Register<Object>) register;
        this.unregister = unregister;
    }

    ListenerRegistration add(L listener) throws TarnServerException {
        Lock l = peer.enter();
        try {
            synchronized (this) {
                Entry<L> entry = new Entry<>(this, listener);
                entries.add(entry);
                if (!subscribed) {
                    try {
                        register.register(peer.handle, dispatch);
                        subscribed = true;
                    } catch (Exception e) {
                        entries.remove(entry);
                        // The native list may hold the dispatcher even so; start again from empty.
                        try {
                            unregister.unregister(peer.handle);
                        } catch (Exception ignored) {
                            e.addSuppressed(ignored);
                        }
                        if (e instanceof RuntimeException) {
                            throw (RuntimeException) e;
                        }
                        throw Failures.fromNative(e);
                    }
                }
                return entry;
            }
        } finally {
            l.unlock();
        }
    }

    boolean remove(L listener) {
        Lock l = peer.enter();
        try {
            synchronized (this) {
                boolean found = false;
                for (Entry<L> e : entries) {
                    if (e.listener == listener) {
                        found |= removeLocked(e);
                    }
                }
                return found;
            }
        } finally {
            l.unlock();
        }
    }

    void remove(Entry<L> entry) {
        Lock l;
        try {
            l = peer.enter();
        } catch (IllegalStateException closed) {
            entry.removed = true; // the proxy let go of every listener already
            return;
        }
        try {
            synchronized (this) {
                removeLocked(entry);
            }
        } finally {
            l.unlock();
        }
    }

    // With the read lock and this monitor held.
    private boolean removeLocked(Entry<L> entry) {
        entry.removed = true;
        if (!entries.remove(entry)) {
            return false;
        }
        if (entries.isEmpty() && subscribed) {
            subscribed = false;
            try {
                unregister.unregister(peer.handle);
            } catch (Exception e) {
                InProcessTarnServerProxy.LOG.log(System.Logger.Level.WARNING,
                        "cannot end the " + kind + " event subscription", e);
            }
        }
        return true;
    }

    void removeAll() throws TarnServerException {
        Lock l = peer.enter();
        try {
            synchronized (this) {
                drop();
                unregister.unregister(peer.handle);
            }
        } catch (RuntimeException e) {
            throw e;
        } catch (Exception e) {
            throw Failures.fromNative(e);
        } finally {
            l.unlock();
        }
    }

    // Under the write lock, after the native proxy is gone; and by removeAll.
    synchronized void drop() {
        for (Entry<L> e : entries) {
            e.removed = true;
        }
        entries.clear();
        subscribed = false;
    }

    void deliver(Consumer<Entry<L>> call) {
        peer.asListener(() -> {
            for (Entry<L> e : entries) {
                call.accept(e);
            }
        });
    }

    /**
     * Delivers an event of which each listener gets an object of its own. The copies come from
     * one taken before any listener runs, so what one listener adds to its object (the
     * natives' adders are public) no other listener sees.
     */
    <E> void deliverOwn(E event, UnaryOperator<E> copy, BiConsumer<L, E> call) {
        peer.asListener(() -> {
            Object[] all = entries.toArray();
            E pristine = all.length > 1 ? copy.apply(event) : event;
            for (int i = 0; i < all.length; i++) {
                E mine = i == 0 ? event : i == all.length - 1 ? pristine : copy.apply(pristine);
                @SuppressWarnings("unchecked")
                Entry<L> e = (Entry<L>) all[i];
                e.call(l -> call.accept(l, mine));
            }
        });
    }

    /** One registration: the listener, and whether its failure has been reported yet. */
    static final class Entry<L> implements ListenerRegistration {
        final ListenerList<L> owner;
        final L listener;
        volatile boolean removed;
        private final AtomicBoolean reported = new AtomicBoolean();
        // Set for a listener of both kinds: the other kind's thread may call it too.
        private final Object turn;

        Entry(ListenerList<L> owner, L listener) {
            this.owner = owner;
            this.listener = listener;
            this.turn = listener instanceof LogEventListener && listener instanceof RequestInfoListener
                    ? owner.peer.bothKindsTurn : null;
        }

        void call(Consumer<L> event) {
            if (removed) {
                return;
            }
            if (turn == null) {
                callNow(event);
                return;
            }
            synchronized (turn) {
                callNow(event);
            }
        }

        private void callNow(Consumer<L> event) {
            try {
                event.accept(listener);
            } catch (Throwable t) {
                if (reported.compareAndSet(false, true)) {
                    InProcessTarnServerProxy.LOG.log(System.Logger.Level.ERROR, "the " + owner.kind + " listener "
                            + listener + " threw; it stays registered, and its further failures are not reported", t);
                }
            }
        }

        @Override
        public void close() {
            if (!removed) {
                owner.remove(this);
            }
        }

        @Override
        public String toString() {
            return (removed ? "removed " : "") + owner.kind + " listener " + listener;
        }
    }
}
