package com.orvanti.toolbox.corvex.tarn.e2e;

import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;

/** Keeps every event it hears, in arrival order, for the test thread to take. */
final class Recorder implements RequestInfoListener, LogEventListener {
    final BlockingQueue<RequestEventStartInfo> starts = new LinkedBlockingQueue<>();
    final BlockingQueue<RequestEventDoneInfo> dones = new LinkedBlockingQueue<>();
    final BlockingQueue<LogEventInfo> logs = new LinkedBlockingQueue<>();

    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        starts.add(info);
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        dones.add(info);
    }

    @Override
    public void logInfoEvent(LogEventInfo info) {
        logs.add(info);
    }
}
