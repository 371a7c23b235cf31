package com.orvanti.toolbox.corvex.tarn.testing;

import java.util.ArrayList;
import java.util.List;

/** Records what a listener receives, and on which thread; can throw or run native test code on each call. */
public abstract class Recorder {
    private final List<Object> events = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();
    public volatile long hook;
    public volatile boolean throwOnEvent;

    protected final void record(Object event) {
        synchronized (this) {
            events.add(event);
            threads.add(Thread.currentThread().getName());
        }
        if (hook != 0) {
            NativeHook.run(hook);
        }
        if (throwOnEvent) {
            throw new IllegalStateException("listener failure");
        }
    }

    public synchronized int count() {
        return events.size();
    }

    public synchronized Object get(int i) {
        return events.get(i);
    }

    public synchronized String thread(int i) {
        return threads.get(i);
    }

    public synchronized String describe(int i) {
        return Describe.of(events.get(i));
    }
}
