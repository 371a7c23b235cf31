package com.orvanti.toolbox.corvex.tarn.bench;

import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;

/** A listener that only counts, so the figures show the relay and not the listener. */
public final class NullListener implements RequestInfoListener, LogEventListener {
    public long calls;

    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        calls++;
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        calls++;
    }

    @Override
    public void logInfoEvent(LogEventInfo info) {
        calls++;
    }
}
