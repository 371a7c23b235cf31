package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.LogEventListener;

public final class RecordingLogListener extends Recorder implements LogEventListener {
    @Override
    public void logInfoEvent(LogEventInfo info) {
        record(info);
    }
}
