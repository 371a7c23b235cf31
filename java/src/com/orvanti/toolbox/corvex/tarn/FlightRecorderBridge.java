package com.orvanti.toolbox.corvex.tarn;

import java.time.Clock;

/**
 * Request events into Flight Recorder: a {@link FlightRecorderRequestEvent} begun at a request's
 * start and committed at its done. Nothing is kept for a request that starts while no recording
 * has the event enabled, and at most a bounded number of starts wait for their done event.
 * Kept apart from {@link RequestInfoListener} so that a runtime without the jdk.jfr module loads
 * it only when it is asked for.
 */
final class FlightRecorderBridge implements RequestInfoListener {
    private final RequestPairing pairing;

    FlightRecorderBridge(int maxWaiting) {
        pairing = new RequestPairing(maxWaiting, Clock.systemUTC());
    }

    @Override
    public void requestStartEvent(RequestEventStartInfo info) {
        FlightRecorderRequestEvent event = new FlightRecorderRequestEvent();
        if (!event.isEnabled()) {
            return;
        }
        event.begin();
        pairing.start(info, event);
    }

    @Override
    public void requestDoneEvent(RequestEventDoneInfo info) {
        RequestPairing.Paired paired = pairing.take(info);
        if (paired == null) {
            return;
        }
        FlightRecorderRequestEvent event = (FlightRecorderRequestEvent) paired.tag();
        event.end();
        // Past the recording's threshold, and still recorded.
        if (!event.shouldCommit()) {
            return;
        }
        CompletedRequest completed = paired.completed();
        event.requestId = completed.requestId();
        event.component = completed.component();
        event.function = completed.function();
        event.status = completed.status();
        event.errorIdentifier = completed.error() == null ? "" : completed.error().getIdentifier();
        event.commit();
    }

    int waiting() {
        return pairing.waiting();
    }

    @Override
    public String toString() {
        return "Flight Recorder request listener (" + pairing.waiting() + " waiting)";
    }
}
