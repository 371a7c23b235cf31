package com.orvanti.toolbox.corvex.tarn;

import java.util.Objects;

/** What a completion listener hears once an asynchronous start or stop is over. */
public final class ServerEventInfo {
    private final TarnServerEvent event;
    private final TarnServerExceptionType exceptionType;
    private final String message;

    public ServerEventInfo(TarnServerEvent event) {
        this(event, null, null);
    }

    public ServerEventInfo(TarnServerEvent event, TarnServerExceptionType exceptionType, String message) {
        this.event = Objects.requireNonNull(event, "event");
        this.exceptionType = exceptionType;
        this.message = message;
    }

    public TarnServerEvent getEvent() {
        return event;
    }

    public boolean isSuccess() {
        return event == TarnServerEvent.startSuccess || event == TarnServerEvent.stopSuccess;
    }

    /** The kind of failure, or null on success. */
    public TarnServerExceptionType getExceptionType() {
        return exceptionType;
    }

    /** The failure's message, or null on success. */
    public String getMessage() {
        return message;
    }

    @Override
    public String toString() {
        return isSuccess() ? event.name() : event + " (" + exceptionType + "): " + message;
    }
}
