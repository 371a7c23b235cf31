package com.orvanti.toolbox.corvex.tarn.e2e;

import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.logging.Handler;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.logging.SimpleFormatter;

/**
 * Keeps what reaches one java.util.logging logger, the backend System.Logger uses by default.
 * Close it to detach.
 */
final class LogCapture extends Handler implements AutoCloseable {
    static final String PROXY_LOGGER = "com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy";

    final List<LogRecord> records = new CopyOnWriteArrayList<>();
    private final Logger logger;
    private final Level previous;

    LogCapture(String name) {
        logger = Logger.getLogger(name);
        previous = logger.getLevel();
        logger.setLevel(Level.ALL);
        setLevel(Level.ALL);
        logger.addHandler(this);
    }

    static String text(LogRecord r) {
        return new SimpleFormatter().formatMessage(r);
    }

    @Override
    public void publish(LogRecord record) {
        records.add(record);
    }

    @Override
    public void flush() {}

    @Override
    public void close() {
        logger.removeHandler(this);
        logger.setLevel(previous);
    }
}
