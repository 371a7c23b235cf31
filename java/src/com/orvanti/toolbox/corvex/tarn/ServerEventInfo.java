package com.orvanti.toolbox.corvex.tarn;

import java.util.Objects;

/** What a completion listener hears once an asynchronous start or stop is over. */
public final class ServerEventInfo {
    private final TarnServerEvent event;
    private final TarnServerExceptionType exceptionType;
    private final String message;

    /**
     * A successful outcome.
     *
     * @param event what completed
     */
    public ServerEventInfo(TarnServerEvent event) {
        this(event, null, null);
    }

    /**
     * An outcome, with the failure's kind and message when it failed.
     *
     * @param event what completed
     * @param exceptionType the kind of failure, or null on success
     * @param message the failure's message, or null on success
     */
    public ServerEventInfo(TarnServerEvent event, TarnServerExceptionType exceptionType, String message) {
        this.event = Objects.requireNonNull(event, "event");
        this.exceptionType = exceptionType;
        this.message = message;
    }

    /**
     * What completed, and whether it succeeded.
     *
     * @return the event
     */
    public TarnServerEvent getEvent() {
        return event;
    }

    /**
     * Whether the start or stop succeeded.
     *
     * @return true for {@link TarnServerEvent#startSuccess} and {@link TarnServerEvent#stopSuccess}
     */
    public boolean isSuccess() {
        return event == TarnServerEvent.startSuccess || event == TarnServerEvent.stopSuccess;
    }

    /**
     * The kind of failure.
     *
     * @return the kind, or null on success
     */
    public TarnServerExceptionType getExceptionType() {
        return exceptionType;
    }

    /**
     * The failure's message.
     *
     * @return the message, or null on success
     */
    public String getMessage() {
        return message;
    }

    @Override
    public String toString() {
        return isSuccess() ? event.name() : event + " (" + exceptionType + "): " + message;
    }
}
