import { nameDirection } from "../format";
import { useI18n } from "../i18n/context";

/** A name the user gave (a model's), set apart from the text around it and read in its own direction. */
export function NameText({ name }: { name: string }) {
  const { rtl } = useI18n();
  return <bdi dir={nameDirection(name, rtl)}>{name}</bdi>;
}
