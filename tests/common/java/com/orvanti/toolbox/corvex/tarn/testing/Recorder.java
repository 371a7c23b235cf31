package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.ServerEventListener;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;

/**
 * A listener of every kind that keeps what it hears. Each event goes to the queue of its kind, for a
 * test thread to wait on, and to one list of all events in arrival order with the thread each came
 * on. On each event it may run a piece of test code and then throw.
 */
public final class Recorder implements ServerEventListener, RequestInfoListener, LogEventListener {
    public final BlockingQueue<RequestEventStartInfo> starts = new LinkedBlockingQueue<>();
    public final BlockingQueue<RequestEventDoneInfo> dones = new LinkedBlockingQueue<>();
    public final BlockingQueue<LogEventInfo> logs = new LinkedBlockingQueue<>();
    private final List<Object> events = new ArrayList<>();
    private final List<String> threads = new ArrayList<>();
    /** Runs inside each call, after the event is kept. */
    public volatile Runnable onEvent;
    /** Makes each call throw, after the event is kept and onEvent ran. */
    public volatile boolean throwOnEvent;

    @Override
    public void serverEvent(ServerEventInfo info) {
        record(info);
    }

    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        starts.add(info);
        record(info);
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        dones.add(info);
        record(info);
    }

    @Override
    public void logInfoEvent(LogEventInfo info) {
        logs.add(info);
        record(info);
    }

    private void record(Object event) {
        synchronized (this) {
            events.add(event);
            threads.add(Thread.currentThread().getName());
        }
        Runnable code = onEvent;
        if (code != null) {
            code.run();
        }
        if (throwOnEvent) {
            throw new IllegalStateException("listener failure");
        }
    }

    /** Events of every kind heard so far. */
    public synchronized int count() {
        return events.size();
    }

    /** The i-th event heard, of any kind. */
    public synchronized Object get(int i) {
        return events.get(i);
    }

    /** The name of the thread the i-th event came on. */
    public synchronized String thread(int i) {
        return threads.get(i);
    }
}
