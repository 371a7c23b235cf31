package com.orvanti.toolbox.corvex.tarn.testing;

import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.ServerEventListener;

public final class RecordingServerListener extends Recorder implements ServerEventListener {
    @Override
    public void serverEvent(ServerEventInfo info) {
        record(info);
    }
}
