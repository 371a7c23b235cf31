package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.util.HashSet;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;

/** Counts events of every kind and the threads they came on; reads what each carries. */
public final class CountingListener implements RequestInfoListener, LogEventListener {
    public final AtomicLong starts = new AtomicLong();
    public final AtomicLong dones = new AtomicLong();
    public final AtomicLong errors = new AtomicLong();
    public final AtomicLong logs = new AtomicLong();
    public final AtomicLong answered = new AtomicLong();
    private final Set<Long> threads = new HashSet<>();
    private final Set<String> threadNames = new HashSet<>();

    private synchronized void seen() {
        threads.add(Thread.currentThread().getId());
        threadNames.add(Thread.currentThread().getName() + (Thread.currentThread().isDaemon() ? " daemon" : ""));
    }

    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        seen();
        info.getArguments().forEach(a -> a.getDimensions());
        starts.incrementAndGet();
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        seen();
        info.getResults().forEach(a -> a.getDimensions());
        if (info.getError() != null) {
            errors.incrementAndGet();
        }
        dones.incrementAndGet();
    }

    @Override
    public void logInfoEvent(LogEventInfo info) {
        seen();
        info.getProperties().size();
        logs.incrementAndGet();
        if ("request answered".equals(info.getMessage())) {
            answered.incrementAndGet();
        }
    }

    public long starts() { return starts.get(); }
    public long dones() { return dones.get(); }
    public long errors() { return errors.get(); }
    public long logs() { return logs.get(); }
    public long answered() { return answered.get(); }
    public synchronized int threadCount() { return threads.size(); }
    public synchronized String threadNames() { return String.join(",", new java.util.TreeSet<>(threadNames)); }
}
