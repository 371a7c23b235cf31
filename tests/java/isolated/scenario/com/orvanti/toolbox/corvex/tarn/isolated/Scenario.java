package com.orvanti.toolbox.corvex.tarn.isolated;

import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnServerEvent;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** Asynchronous outcomes and log events reach listeners whose classes the application loader cannot see. */
public final class Scenario {
    private Scenario() {}

    /** Null when everything arrived, else what went wrong. */
    public static String run() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            LinkedBlockingQueue<LogEventInfo> logs = new LinkedBlockingQueue<>();
            proxy.addLogEventListener(logs::add);
            CompletableFuture<ServerEventInfo> started = new CompletableFuture<>();
            proxy.startAsync(started::complete);
            ServerEventInfo start = started.get(10, TimeUnit.SECONDS);
            if (start.getEvent() != TarnServerEvent.startSuccess) {
                return "start: " + start;
            }
            CompletableFuture<ServerEventInfo> stopped = new CompletableFuture<>();
            proxy.stopAsync(stopped::complete);
            if (stopped.get(10, TimeUnit.SECONDS).getEvent() != TarnServerEvent.stopSuccess) {
                return "stop did not succeed";
            }
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
            while (System.nanoTime() < deadline) {
                LogEventInfo log = logs.poll(100, TimeUnit.MILLISECONDS);
                if (log != null && log.getMessage().equals("server stopped")) {
                    return null;
                }
            }
            return "no 'server stopped' log event arrived";
        } catch (java.util.concurrent.TimeoutException e) {
            return "a completion never arrived";
        }
    }
}
