package com.example.consumer;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.time.Duration;
import java.util.List;

/** Serves one call of the component in args[0]'s add and prints "answer STATUS BODY". */
public class Main {
    public static void main(String[] args) throws Exception {
        try (InProcessTarnServerProxy server = InProcessTarnServerProxy.builder().port(0).cors(false).build()) {
            server.start();
            server.addComponent("calc", new ComponentDefinition(args[0], List.of(), List.of("add")));
            URI add = server.uri().resolve("calc/add");
            HttpResponse<String> answer = HttpClient.newHttpClient().send(HttpRequest.newBuilder(add)
                    .timeout(Duration.ofSeconds(10))
                    .header("Content-Type", "application/json")
                    .POST(HttpRequest.BodyPublishers.ofString("{\"args\":[[1,2,3],[10,20,30]],\"resultCount\":1}"))
                    .build(), HttpResponse.BodyHandlers.ofString());
            System.out.println("answer " + answer.statusCode() + " " + answer.body());
            server.stop();
        }
    }
}
