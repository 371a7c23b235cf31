package com.orvanti.toolbox.corvex.tarn;

import java.util.Objects;
import java.util.TreeMap;

/**
 * Hears every log event of a server. All log listeners of one proxy are called on one thread of
 * its server, {@code corvex-tarn-events}, one event at a time and in the order the server reported
 * the events; its request listeners are called on another thread of the same name.
 */
@FunctionalInterface
public interface LogEventListener {
    /**
     * A log event.
     *
     * @param info the event
     */
    void logInfoEvent(LogEventInfo info);

    /**
     * A listener that forwards each log event to {@code System.getLogger(name)}: level {@code INFO},
     * {@code WARN} and {@code ERROR} (and {@code DEBUG}, {@code TRACE}) become the matching
     * {@link System.Logger.Level}, any other level {@code INFO}; the message is the event's message
     * followed by its properties, sorted by name.
     *
     * @param name the logger's name
     * @return the listener
     * @throws NullPointerException when the name is null
     */
    static LogEventListener toSystemLogger(String name) {
        System.Logger logger = System.getLogger(Objects.requireNonNull(name, "name"));
        return info -> {
            System.Logger.Level level = systemLevel(info.getLevel());
            if (logger.isLoggable(level)) {
                logger.log(level, info.getProperties().isEmpty()
                        ? info.getMessage()
                        : info.getMessage() + " " + new TreeMap<>(info.getProperties()));
            }
        };
    }

    private static System.Logger.Level systemLevel(String level) {
        switch (level == null ? "" : level) {
            case "ERROR":
                return System.Logger.Level.ERROR;
            case "WARN":
            case "WARNING":
                return System.Logger.Level.WARNING;
            case "DEBUG":
                return System.Logger.Level.DEBUG;
            case "TRACE":
                return System.Logger.Level.TRACE;
            default:
                return System.Logger.Level.INFO;
        }
    }
}
