package zelcast;

import java.lang.annotation.Documented;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * The value may be null: a parameter that takes null (with the meaning its
 * method gives it), or a result that can be null. Parameters and results
 * without it never take or give null; a null passed there is refused with
 * a {@link NullPointerException} naming the parameter. The package's own
 * annotation, so it needs no library: tools that check nullness can be told
 * its name.
 */
@Documented
@Retention(RetentionPolicy.CLASS)
@Target({ElementType.METHOD, ElementType.PARAMETER, ElementType.FIELD})
public @interface Nullable {}
