package com.orvanti.toolbox.corvex.tarn;

import java.time.Clock;
import java.util.Objects;
import java.util.function.Consumer;

/**
 * Hears the start and the end of every request.
 *
 * <p>All request listeners of one proxy are called on one thread of its server,
 * {@code corvex-tarn-events}, never on the thread that registered them, one event at a time and in
 * the order the server reported the events (its log listeners on another thread of that name). A request's start comes before its done event; the
 * events of requests served at the same time may interleave, so pair them by
 * {@link RequestEventStartInfo#getRequestId()}, or let {@link #onCompleted} do it.
 *
 * <p>For a lambda, use {@link #onStart}, {@link #onDone}, {@link #of} or {@link #onCompleted}:
 * {@code proxy.addRequestEventListener(RequestInfoListener.onCompleted(r -> log(r)))}.
 */
public interface RequestInfoListener {
    /**
     * A request has started.
     *
     * @param info the function, its arguments and the number of results wanted
     */
    void requestStartEvent(RequestEventStartInfo info);

    /**
     * A request is done.
     *
     * @param info its results, or the error it failed with
     */
    void requestDoneEvent(RequestEventDoneInfo info);

    /**
     * A listener made of two functions.
     *
     * @param onStart called for each request start
     * @param onDone called for each request end
     * @return the listener
     * @throws NullPointerException when either function is null
     */
    static RequestInfoListener of(Consumer<? super RequestEventStartInfo> onStart,
            Consumer<? super RequestEventDoneInfo> onDone) {
        Objects.requireNonNull(onStart, "onStart");
        Objects.requireNonNull(onDone, "onDone");
        return new RequestInfoListener() {
            @Override
            public void requestStartEvent(RequestEventStartInfo info) {
                onStart.accept(info);
            }

            @Override
            public void requestDoneEvent(RequestEventDoneInfo info) {
                onDone.accept(info);
            }
        };
    }

    /**
     * A listener that hears only request starts.
     *
     * @param onStart called for each request start
     * @return the listener
     * @throws NullPointerException when the function is null
     */
    static RequestInfoListener onStart(Consumer<? super RequestEventStartInfo> onStart) {
        return of(onStart, info -> {});
    }

    /**
     * A listener that hears only request ends.
     *
     * @param onDone called for each request end
     * @return the listener
     * @throws NullPointerException when the function is null
     */
    static RequestInfoListener onDone(Consumer<? super RequestEventDoneInfo> onDone) {
        return of(info -> {}, onDone);
    }

    /**
     * A listener that hears one {@link CompletedRequest} per completed request, made from its
     * start and done events. Each listener made here pairs its own events: add it to one proxy,
     * once. At most 10 000 starts wait for their done event; beyond that the oldest are given up
     * on, so a done event that never comes costs no memory for good.
     *
     * @param onCompleted called once per completed request, on the delivery thread
     * @return the listener
     * @throws NullPointerException when the function is null
     */
    static RequestInfoListener onCompleted(Consumer<? super CompletedRequest> onCompleted) {
        return onCompleted(RequestPairing.DEFAULT_LIMIT, onCompleted);
    }

    /**
     * As {@link #onCompleted(Consumer)}, with a bound of one's own on the starts waiting for their
     * done event.
     *
     * @param maxWaiting how many starts may wait for their done event, at least 1
     * @param onCompleted called once per completed request, on the delivery thread
     * @return the listener
     * @throws NullPointerException when the function is null
     * @throws IllegalArgumentException when {@code maxWaiting} is less than 1
     */
    static RequestInfoListener onCompleted(int maxWaiting, Consumer<? super CompletedRequest> onCompleted) {
        Objects.requireNonNull(onCompleted, "onCompleted");
        RequestPairing pairing = new RequestPairing(maxWaiting, Clock.systemUTC());
        return new RequestInfoListener() {
            @Override
            public void requestStartEvent(RequestEventStartInfo info) {
                pairing.start(info);
            }

            @Override
            public void requestDoneEvent(RequestEventDoneInfo info) {
                CompletedRequest completed = pairing.done(info);
                if (completed != null) {
                    onCompleted.accept(completed);
                }
            }

            @Override
            public String toString() {
                return "completed-request listener " + onCompleted + " (" + pairing.waiting() + " waiting)";
            }
        };
    }

    /**
     * A listener that records each completed request in Java Flight Recorder, as the event
     * {@code com.orvanti.toolbox.corvex.tarn.Request} (category "Corvex Tarn") with the fields
     * {@code requestId}, {@code component}, {@code function}, {@code status} (the HTTP status, as
     * {@link CompletedRequest#status()}) and {@code errorIdentifier} (empty for a success). Its
     * start time and duration run from the delivery of the start event to that of the done event.
     * It costs next to nothing while no recording has the event enabled: a request that starts
     * then is not kept. Recording settings apply as for any event, a {@code threshold} included.
     * At most 10 000 starts wait for their done event; the oldest beyond that are given up on.
     * Each listener made here pairs its own events: add it to one proxy, once.
     *
     * <pre>{@code
     * proxy.addRequestEventListener(RequestInfoListener.toFlightRecorder());
     * // java -XX:StartFlightRecording:filename=rec.jfr ...; jfr print --events com.orvanti.toolbox.corvex.tarn.Request rec.jfr
     * }</pre>
     *
     * @return the listener
     */
    static RequestInfoListener toFlightRecorder() {
        return new FlightRecorderBridge(RequestPairing.DEFAULT_LIMIT);
    }
}
