package com.orvanti.toolbox.corvex.tarn;

import java.util.Objects;
import java.util.function.Consumer;

/**
 * Hears the start and the end of every request, on the server's threads (never on the thread that
 * registered it; several requests may be reported at once on different threads).
 *
 * <p>For a lambda, use {@link #onStart}, {@link #onDone} or {@link #of}:
 * {@code proxy.addRequestEventListener(RequestInfoListener.onDone(e -> log(e.getResults())))}.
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
}
