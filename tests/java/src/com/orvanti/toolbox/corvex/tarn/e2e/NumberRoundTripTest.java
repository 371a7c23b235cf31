package com.orvanti.toolbox.corvex.tarn.e2e;

import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.WAIT;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.post;
import static com.orvanti.toolbox.corvex.tarn.e2e.TestSupport.results;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.testing.Recorder;
import java.math.BigDecimal;
import java.math.MathContext;
import java.math.RoundingMode;
import java.util.ArrayList;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/** Doubles written in their shortest form go client -> function -> client, and to listeners, bit for bit. */
@Timeout(60)
class NumberRoundTripTest extends ExampleServerTest {
    /** The shortest decimal text that reads back to d, found with BigDecimal alone. */
    static String shortest(double d) {
        if (d == 0) {
            return Double.doubleToRawLongBits(d) < 0 ? "-0" : "0";
        }
        BigDecimal exact = new BigDecimal(d);
        for (int digits = 1; digits < 17; digits++) {
            String text = exact.round(new MathContext(digits, RoundingMode.HALF_EVEN)).toString();
            if (Double.doubleToRawLongBits(Double.parseDouble(text)) == Double.doubleToRawLongBits(d)) {
                return text;
            }
        }
        return exact.round(new MathContext(17, RoundingMode.HALF_EVEN)).toString();
    }

    @Test
    void randomDoublesOfEveryExponentAndTheEdgeCasesAreNotChanged() throws Exception {
        List<String> sent = new ArrayList<>(List.of(
            "-0", "0", "0.1", "0.21768600094448443", "2.4703282292062328e-324", "5e-324", "-4.9e-324",
            "2.2250738585072014e-308", "2.225073858507201e-308", "1.7976931348623158e308",
            "-1.7976931348623157e+308", "9007199254740993", "123456789012345678901234567890", "1E+2", "-1.5e-7"));
        SplittableRandom random = new SplittableRandom(18);
        while (sent.size() < 3000) {
            double d = Double.longBitsToDouble(random.nextLong());
            if (Double.isFinite(d)) {
                sent.add(shortest(d));
            }
        }
        Recorder recorder = new Recorder();
        proxy.addRequestEventListener(recorder);

        // -0 is the identity of addition, so add hands back its first argument unchanged.
        String body = "{\"args\": [[" + String.join(",", sent) + "], -0], \"resultCount\": 1}";
        var answer = post(port, "/calc/add", body);
        assertEquals(200, answer.statusCode(), answer.body().substring(0, Math.min(300, answer.body().length())));
        List<Object> back = Json.array(results(answer).get(0));
        assertEquals(sent.size(), back.size());

        RequestEventStartInfo start = recorder.starts.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS);
        RequestEventDoneInfo done = recorder.dones.poll(WAIT.toMillis(), TimeUnit.MILLISECONDS);
        assertNotNull(start, "no start event");
        assertNotNull(done, "no done event");
        double[] heard = start.getArguments().get(0).toDoubleArray();
        double[] answered = done.getResults().get(0).toDoubleArray();
        assertEquals(sent.size(), heard.length);
        assertEquals(sent.size(), answered.length);

        for (int i = 0; i < sent.size(); i++) {
            long expected = Double.doubleToRawLongBits(Double.parseDouble(sent.get(i)));
            String what = sent.get(i) + " at " + i;
            assertEquals(expected, Double.doubleToRawLongBits((Double) back.get(i)), what + " came back changed");
            assertEquals(expected, Double.doubleToRawLongBits(heard[i]), what + " reached the start listener changed");
            assertEquals(expected, Double.doubleToRawLongBits(answered[i]), what + " reached the done listener changed");
        }
        assertEquals(Long.MIN_VALUE, Double.doubleToRawLongBits(start.getArguments().get(1).toDoubleArray()[0]));
    }
}
