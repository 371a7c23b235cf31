package com.orvanti.toolbox.corvex.tarn;

/** Hears the start and the end of every request, on the server's threads. */
public interface RequestInfoListener {
    void requestStartEvent(RequestEventStartInfo info);

    void requestDoneEvent(RequestEventDoneInfo info);
}
