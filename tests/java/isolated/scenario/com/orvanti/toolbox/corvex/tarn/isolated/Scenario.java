package com.orvanti.toolbox.corvex.tarn.isolated;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.ServerEventInfo;
import com.orvanti.toolbox.corvex.tarn.TarnServerEvent;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.List;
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

    /**
     * One proxy, a request listener (so that array references are made), one call to the example
     * component's add, and close. Null when the call was answered and heard, else what went wrong.
     */
    public static String serveOneCall() throws Exception {
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            LinkedBlockingQueue<RequestEventStartInfo> starts = new LinkedBlockingQueue<>();
            proxy.addRequestEventListener(RequestInfoListener.onStart(starts::add));
            proxy.start();
            proxy.addComponent("calc", new ComponentDefinition(System.getProperty("corvex.tarn.examples"), List.of(),
                    List.of("add")));
            String body = "{\"args\":[[0.1,2.5],-0],\"resultCount\":1}";
            String answer;
            try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), proxy.getHttpPort())) {
                OutputStream out = socket.getOutputStream();
                out.write(("POST /calc/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        + "Connection: close\r\nContent-Length: " + body.length() + "\r\n\r\n" + body)
                        .getBytes(StandardCharsets.US_ASCII));
                out.flush();
                InputStream in = socket.getInputStream();
                answer = new String(in.readAllBytes(), StandardCharsets.UTF_8);
            }
            if (!answer.startsWith("HTTP/1.1 200") || !answer.endsWith("{\"results\":[[0.1,2.5]]}")) {
                return "the call was answered " + answer;
            }
            RequestEventStartInfo start = starts.poll(10, TimeUnit.SECONDS);
            if (start == null || start.getArguments().size() != 2) {
                return "no start event with the arguments: " + start;
            }
            return null;
        }
    }
}
