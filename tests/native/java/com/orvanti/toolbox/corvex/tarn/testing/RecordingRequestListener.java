package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;

public final class RecordingRequestListener extends Recorder implements RequestInfoListener {
    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        record(info);
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        record(info);
    }
}
